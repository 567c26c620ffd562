#include "chunk_loop.h"

#include "image/image.h"

#include <error.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

// Every read asks for a whole chunk, and every chunk but the last is one write
// of exactly this length.
constexpr unsigned chunk_size = 10 * 1024 * 1024;
static_assert(chunk_size <= INT_MAX, "a chunk length is reported as an int");

// The only buffer between the decoder and the target: filled by the image's
// reader and handed unchanged to write.
static unsigned char chunk_buffer[chunk_size];

uint64_t copy_chunks(int target, Extent *extent)
{
	// Counts chunks in steps of 10, whatever each chunk's length.
	int megabytes = 0;
	uint64_t written_in_all = 0;

	for (;;) {
		// Fills the whole chunk unless the image ends first, so only
		// the last chunk can be short; 0 once it has ended, -1 on a
		// failure, with the bytes of the failing read discarded.
		const int chunk_length = image_read(chunk_buffer, chunk_size);
		if (chunk_length < 0) {
			// error() flushes standard output first, so every
			// progress line comes before the message, then exits.
			// The text begins with the input path.
			error(status_read_failed, 0, "%s", image_error());
		}
		if (chunk_length == 0)
			return written_in_all;
		// The first chunk, already here, says how long the image is.
		if (written_in_all == 0) {
			*extent = image_extent(
			    chunk_buffer, static_cast<size_t>(chunk_length));
		}

#ifdef IMGSPILL_PLANT_PRINT_BEFORE_WRITE
		// A fault planted on purpose, only in the test build that
		// proves the device checks catch a tool that reports a chunk
		// before it is on the device: the line moves from after the
		// sync to here.
		printf("%d MB\n", megabytes + 10);
#endif
		// One call per chunk: a short count is a failure, not something
		// to finish with a second call.
		ssize_t written = write(
		    target, chunk_buffer, static_cast<size_t>(chunk_length));
		if (written != chunk_length) {
			fprintf(stderr, "Failed write (%d/%d).\n",
			    static_cast<int>(written), chunk_length);
			exit(status_write_failed);
		}
		// The target is opened with O_SYNC, so this chunk is on the
		// device already; sync flushes every other file system as well.
		sync();

		written_in_all += static_cast<uint64_t>(chunk_length);
		megabytes += 10;
#ifndef IMGSPILL_PLANT_PRINT_BEFORE_WRITE
		printf("%d MB\n", megabytes);
#endif
	}
}
