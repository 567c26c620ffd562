// The chunk loop: moves the decoded image onto the target, 10 MiB at a time,
// with a system-wide sync and a progress line after every chunk.
#ifndef IMGSPILL_CHUNK_LOOP_H
#define IMGSPILL_CHUNK_LOOP_H

#include <cstdint>

#include "extent.h"

// Exit status of a read failure, reported from inside the loop.
constexpr int status_read_failed = 1;
// Exit status of a failed or short write (a parent sees 246).
constexpr int status_write_failed = -10;

// Returns only at the end of the decoded image, with the count of bytes
// written and, in extent, what the first chunk says the image holds; a read
// or a write failure ends the process from inside.
uint64_t copy_chunks(int target, Extent *extent);

#endif
