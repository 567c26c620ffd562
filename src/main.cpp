// imgspill: writes the decoded contents of a compressed disk image onto a
// file or a device, in place, from offset 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "chunk_loop.h"
#include "image/image.h"
#include "target.h"

// Exit statuses. Failures pass negative values to exit(); a parent sees the
// low eight bits, given in the comments.
constexpr int status_usage = 2;
constexpr int status_target_close_failed = -3;  // 253, as for the input open

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fputs(
		    "Error: Usage: imgspill [.gz file] [where to overwrite]\n",
		    stderr);
		exit(status_usage);
	}
	const char *input_path = argv[1];
	const char *target_path = argv[2];

	// The target first: nothing is read before it is open and found fit
	// to be written.
	const int target = open_target(target_path, input_path);
	image_open(argv[0], input_path, target_path);

	printf("Writing to %d\n", target);
	Extent extent;
	const uint64_t written = copy_chunks(target, &extent);

	if (close(target) != 0) {
		fputs("failed fclose", stderr);
		exit(status_target_close_failed);
	}
	if (const char *failure = image_close()) {
		fputs(failure, stderr);
		exit(status_input_close_failed);
	}
	// Every byte there was is on the target; a download cut where no
	// form shows it still leaves the image shorter than its own tables.
	if (written < extent.bytes) {
		fprintf(stderr,
		    "Error: the image ends at %llu bytes, but its %s says it "
		    "holds %llu: the download was cut.\n",
		    static_cast<unsigned long long>(written), extent.source,
		    static_cast<unsigned long long>(extent.bytes));
		exit(status_input_close_failed);
	}
	return 0;
}
