// The verdict on one input of the differential check of imgspill against
// GNU gzip, a separate implementation of inflate. The real binary writes the
// input onto a file, `gzip -dc` decodes the same input, and the two must
// agree:
//   - input without the gzip magic bytes: written unchanged, status 0;
//   - gzip decodes all of it (status 0, or 2 with only its trailing-garbage
//     warning): status 0 and the target equals gzip's output;
//   - gzip fails: imgspill fails with one of its own statuses, and the target
//     agrees with gzip's partial output as far as both go, in whole chunks
//     for damaged data.
// In every case standard output and standard error must be exactly the
// tool's own lines for the status it ended with.
#ifndef IMGSPILL_FUZZ_VERDICT_H
#define IMGSPILL_FUZZ_VERDICT_H

#include <string>

#include "harness.h"

enum class Kind {
	agreement,
	difference,  // one of the known differences between zlib and gzip
	disagreement,
	crash,  // the tool hung or was ended by a signal
};

struct Verdict {
	Kind kind;
	std::string why;  // "" for an agreement
};

// Checks binary (the tool built beside the check if "") on input, with the
// files it needs in dir.
Verdict check(
    const std::string &binary, const std::string &input, const TempDir &dir);

#endif
