// The image's own extent, from the fields that say it, read by hand: the
// partition tables, the ISO 9660 primary volume descriptor and the bare file
// systems' superblocks. libblkid cannot give these figures from the first
// chunk alone (src/README.md says what it gave).
#include "extent.h"

#include <zlib.h>

#include <cstring>

#include "byte_order.h"

// A figure at or past this many bytes is no image's: its table gives nothing.
constexpr uint64_t extent_limit = uint64_t{1} << 63;

static bool power_of_two(uint32_t n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

// count units of unit bytes into bytes, unless that reaches the limit.
static bool sized(uint64_t count, uint64_t unit, uint64_t *bytes)
{
	return !__builtin_mul_overflow(count, unit, bytes) &&
	    *bytes < extent_limit;
}

// The end of the last sector, from LBA 0, of a GPT's sector lba.
static bool past_sector(uint64_t lba, uint64_t sector, uint64_t *bytes)
{
	uint64_t sectors = 0;
	return !__builtin_add_overflow(lba, 1, &sectors) &&
	    sized(sectors, sector, bytes);
}

// An MBR, as the kernel takes one: 55 AA at 510 and every status byte 0x00
// or 0x80. Empty entries and a GPT's protective entry (0xEE) give nothing.
static uint64_t mbr_end(const unsigned char *chunk, size_t length)
{
	if (length < 512 || chunk[510] != 0x55 || chunk[511] != 0xAA)
		return 0;
	for (size_t entry = 446; entry < 510; entry += 16) {
		if (chunk[entry] != 0x00 && chunk[entry] != 0x80)
			return 0;
	}
	uint64_t end = 0;
	for (size_t entry = 446; entry < 510; entry += 16) {
		const uint32_t sectors = le32(chunk + entry + 12);
		if (sectors == 0 || chunk[entry + 4] == 0xEE)
			continue;
		// At most 2^33 sectors of 512 bytes: no overflow.
		const uint64_t last =
		    uint64_t{le32(chunk + entry + 8)} + sectors;
		if (last * 512 > end)
			end = last * 512;
	}
	return end;
}

// A GPT in sectors of sector bytes: its header at LBA 1 and its entry array
// inside the chunk, each with its CRC right. Its extent is the backup
// header's sector and every used entry's last sector.
static uint64_t gpt_end(
    const unsigned char *chunk, size_t length, size_t sector)
{
	if (length < 2 * sector)
		return 0;
	const unsigned char *header = chunk + sector;
	if (memcmp(header, "EFI PART", 8) != 0)
		return 0;
	const uint32_t header_size = le32(header + 12);
	if (header_size < 92 || header_size > sector || le64(header + 24) != 1)
		return 0;
	// The header's CRC is taken over its header_size bytes with its own
	// field as zero; zlib's crc32() goes on from the CRC it is given.
	static const unsigned char zero_crc[4] = {};
	uLong crc = crc32(0, header, 16);
	crc = crc32(crc, zero_crc, 4);
	crc = crc32(crc, header + 20, header_size - 20);
	if (crc != le32(header + 16))
		return 0;

	const uint64_t array_lba = le64(header + 72);
	const uint32_t entries = le32(header + 80);
	const uint32_t entry_size = le32(header + 84);
	if (entry_size < 128 || entry_size % 8 != 0 ||
	    array_lba > length / sector)
		return 0;
	const auto array_offset = static_cast<size_t>(array_lba * sector);
	if (entries > (length - array_offset) / entry_size)
		return 0;
	// Inside the 10 MiB chunk, so it fits crc32()'s length.
	const auto array_size = static_cast<uInt>(entries * entry_size);
	const unsigned char *array = chunk + array_offset;
	if (crc32(0, array, array_size) != le32(header + 88))
		return 0;

	uint64_t end = 0;
	if (!past_sector(le64(header + 32), sector, &end))
		return 0;
	static const unsigned char unused[16] = {};
	for (uInt at = 0; at < array_size; at += entry_size) {
		// An entry whose type GUID is all zero is unused.
		if (memcmp(array + at, unused, sizeof unused) == 0)
			continue;
		uint64_t last = 0;
		if (!past_sector(le64(array + at + 40), sector, &last))
			return 0;
		if (last > end)
			end = last;
	}
	return end;
}

// The primary volume descriptor at 32768: its volume space size times its
// logical block size, each where its little- and big-endian copies agree.
static uint64_t iso9660_end(const unsigned char *chunk, size_t length)
{
	if (length < 32768 + 2048)
		return 0;
	const unsigned char *pvd = chunk + 32768;
	if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1)
		return 0;
	const uint32_t blocks = le32(pvd + 80);
	const uint32_t block_size = le16(pvd + 128);
	if (blocks != be32(pvd + 84) || block_size != be16(pvd + 130) ||
	    block_size < 512 || !power_of_two(block_size))
		return 0;
	return uint64_t{blocks} * block_size;
}

// The ext2/3/4 superblock at 1024: its blocks count (64-bit where the
// 64bit feature is set) times its block size.
static uint64_t ext_end(const unsigned char *chunk, size_t length)
{
	if (length < 2048)
		return 0;
	const unsigned char *super = chunk + 1024;
	if (le16(super + 56) != 0xEF53)
		return 0;
	const uint32_t log_block_size = le32(super + 24);  // of 1024 bytes
	if (log_block_size > 6)
		return 0;
	uint64_t blocks = le32(super + 4);
	constexpr uint32_t incompat_64bit = 0x80;
	if ((le32(super + 96) & incompat_64bit) != 0)
		blocks |= uint64_t{le32(super + 0x150)} << 32;
	uint64_t end = 0;
	return sized(blocks, uint64_t{1024} << log_block_size, &end) ? end : 0;
}

// A FAT12/16/32 boot sector with a sane BPB: its total sectors times its
// bytes per sector.
static uint64_t fat_end(const unsigned char *chunk, size_t length)
{
	if (length < 512 || chunk[510] != 0x55 || chunk[511] != 0xAA)
		return 0;
	if (!(chunk[0] == 0xEB && chunk[2] == 0x90) && chunk[0] != 0xE9)
		return 0;
	const uint32_t sector = le16(chunk + 11);
	const uint32_t media = chunk[21];
	if (sector < 512 || sector > 4096 || !power_of_two(sector) ||
	    !power_of_two(chunk[13]) || le16(chunk + 14) == 0 ||
	    (chunk[16] != 1 && chunk[16] != 2) ||
	    (media != 0xF0 && media < 0xF8))
		return 0;
	uint32_t sectors = le16(chunk + 19);
	if (sectors == 0)
		sectors = le32(chunk + 32);
	const uint32_t fat_sectors =
	    le16(chunk + 22) != 0 ? le16(chunk + 22) : le32(chunk + 36);
	if (sectors == 0 || fat_sectors == 0)
		return 0;
	return uint64_t{sectors} * sector;
}

// A squashfs 4 superblock: the bytes it uses, which mksquashfs pads to
// 4 KiB, so the least the image holds.
static uint64_t squashfs_end(const unsigned char *chunk, size_t length)
{
	if (length < 96 || memcmp(chunk, "hsqs", 4) != 0 ||
	    le16(chunk + 28) != 4)
		return 0;
	const uint64_t bytes_used = le64(chunk + 40);
	return bytes_used < extent_limit ? bytes_used : 0;
}

// Keeps the larger end and what gave it.
static void take(Extent *extent, uint64_t end, const char *source)
{
	if (end > extent->bytes) {
		extent->bytes = end;
		extent->source = source;
	}
}

Extent image_extent(const unsigned char *chunk, size_t length)
{
	Extent extent;
	take(&extent, mbr_end(chunk, length), "partition table");
	take(&extent, gpt_end(chunk, length, 512), "partition table");
	take(&extent, gpt_end(chunk, length, 4096), "partition table");
	take(&extent, iso9660_end(chunk, length), "ISO 9660 volume descriptor");
	if (extent.bytes != 0)
		return extent;
	// A bare file system: no table holds it.
	take(&extent, ext_end(chunk, length), "ext2/3/4 superblock");
	take(&extent, fat_end(chunk, length), "FAT boot sector");
	take(&extent, squashfs_end(chunk, length), "squashfs superblock");
	return extent;
}
