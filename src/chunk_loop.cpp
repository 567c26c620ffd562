#include "chunk_loop.h"

#include <error.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

// Every read asks for a whole chunk, and every chunk but the last is one write
// of exactly this length.
constexpr unsigned chunk_size = 10 * 1024 * 1024;
static_assert(chunk_size <= INT_MAX, "gzread reports a chunk length as an int");

// The only buffer between the reader and the target: filled by gzread and
// handed unchanged to write.
static unsigned char chunk_buffer[chunk_size];

void copy_chunks(int target, gzFile input)
{
	// Counts chunks in steps of 10, whatever each chunk's length.
	int megabytes = 0;
	// Whether the read before this one returned 0, the end of the stream.
	bool end_seen = false;

	for (;;) {
		// gzread fills the whole request unless the stream ends first,
		// so only the last chunk can be short. It returns 0 at the end
		// of the stream, also for an input cut short inside a member
		// (gzclose reports that), and -1 on a failure, with the bytes
		// of the failing call discarded.
		int chunk_length = gzread(input, chunk_buffer, chunk_size);
		if (chunk_length < 0) {
			// error() flushes standard output first, so every
			// progress line comes before the message, then exits.
			// gzerror's text begins with the input path.
			error(status_read_failed, 0, "%s",
			    gzerror(input, nullptr));
		}
		if (chunk_length == 0) {
			// A read that returns 0 is the end only if the read
			// after it returns 0 too. zlib records a cut
			// ("unexpected end of file", which gzclose returns as
			// Z_BUF_ERROR) only when it runs out of input with room
			// left in a request. An input that ends inside a member
			// just as a request is filled (a chunk, or the 16 KiB
			// that the first read of every member goes through)
			// leaves no such room: the next read sees end-of-file
			// with nothing buffered and returns 0 without asking
			// the decoder again. gzclearerr makes zlib try the
			// input once more, and forgets a cut it has recorded:
			// mid-member that read finds nothing and records the
			// cut (again); after a complete member, or plain input,
			// it records nothing; and if the input has grown
			// meanwhile (a download or a copy still being written),
			// it returns the rest, which is the next chunk like any
			// other, whether or not a cut was recorded before.
			if (end_seen)
				return;
			end_seen = true;
			gzclearerr(input);
			continue;
		}
		end_seen = false;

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

		megabytes += 10;
#ifndef IMGSPILL_PLANT_PRINT_BEFORE_WRITE
		printf("%d MB\n", megabytes);
#endif
	}
}
