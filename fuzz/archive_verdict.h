// The verdict on zip, 7z and tar inputs, bare or a tar inside gzip, xz,
// zstd or bzip2: the tool reads each from a file and from a pipe, and
// libarchive's own program, bsdtar, reads it the same way.
#ifndef IMGSPILL_FUZZ_ARCHIVE_VERDICT_H
#define IMGSPILL_FUZZ_ARCHIVE_VERDICT_H

#include <string>

#include "harness.h"
#include "verdict.h"

// "zip", "7z", "tar" or "compressed tar" where the input, already written
// to dir's "input", begins as the tool tells an archive; nullptr if not.
const char *archive_form(const std::string &input, const TempDir &dir);

// The verdict, given the tool's run on the input by its path and what it
// left on the target; the run through a pipe is made here.
Verdict against_archive(const std::string &binary, const std::string &input,
    const char *form, const Outcome &from_file, const std::string &target,
    const TempDir &dir);

#endif
