// The image's own extent: how many bytes its partition table, its ISO 9660
// volume descriptor or its bare file system's superblock says it holds, read
// from its first chunk.
#ifndef IMGSPILL_EXTENT_H
#define IMGSPILL_EXTENT_H

#include <cstddef>
#include <cstdint>

struct Extent {
	uint64_t bytes = 0;  // 0: nothing in the first chunk says
	const char *source = nullptr;  // what says so, as messages name it
};

// The largest end that a valid table in chunk, the image's first length
// bytes, gives: an MBR's partitions, a GPT's partitions and backup header
// (512- or 4096-byte sectors), an ISO 9660 volume; where none of them gives
// one, a bare ext2/3/4, FAT or squashfs file system's size. A table that is
// not valid, or any of whose figures reaches 2^63 bytes, gives nothing.
Extent image_extent(const unsigned char *chunk, size_t length);

#endif
