// An image shorter than its own partition table, ISO 9660 volume descriptor
// or bare file system says: the images Debian ships and those that the
// partitioners and the file system makers write (tests/make_extent_images.sh,
// at build time), whole, cut in the middle of their last partition or file
// system and one sector short of their extent, raw, compressed, inside a zip
// and a tar.xz, from a file and from a pipe; several streams cut between two;
// tables that are not valid, which give no extent.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "expect_runs.h"
#include "harness.h"

namespace {

using named_case::operator<<;

std::string image_path(const std::string &name, const char *suffix)
{
	return std::string(EXTENT_IMAGES_DIR) + "/" + name + suffix;
}

std::string why_not_installed(const std::string &tool)
{
	bool ok = false;
	shell("command -v " + tool, &ok);
	return ok ? "" : tool + " is not installed";
}

std::string cut_message(uint64_t written, const char *source, uint64_t extent)
{
	return "Error: the image ends at " + std::to_string(written) +
	    " bytes, but its " + source + " says it holds " +
	    std::to_string(extent) + ": the download was cut.\n";
}

// Each form the image reaches the tool in: the command that makes
// "$1.FORM" from the raw image "$1" (named NAME.img, in its own directory).
struct Form {
	const char *suffix;
	const char *tool;
	const char *command;
};
const Form forms[] = {
    {"", "cat", "true"},
    {".gz", "gzip", "gzip -1 -c \"$1\" > \"$1.gz\""},
    {".xz", "xz", "xz -0 -T1 -c \"$1\" > \"$1.xz\""},
    {".zst", "zstd", "zstd -q -1 -c \"$1\" > \"$1.zst\""},
    {".bz2", "bzip2", "bzip2 -1 -c \"$1\" > \"$1.bz2\""},
    {".zip", "zip", "zip -q -j \"$1.zip\" \"$1\""},
    {".tar.xz", "tar",
	"tar -C \"$(dirname \"$1\")\" -cf - \"$(basename \"$1\")\" | "
	"xz -0 -T1 -c > \"$1.tar.xz\""},
};

// Each stream one after another: the command that writes the stream of
// "$1" on standard output.
const Form stream_forms[] = {
    {".gz", "gzip", "gzip -1 -c \"$1\""},
    {".xz", "xz", "xz -0 -T1 -c \"$1\""},
    {".zst", "zstd", "zstd -q -1 -c \"$1\""},
    {".bz2", "pbzip2", "pbzip2 -1 -c < \"$1\""},
};

// Writes bytes as dir/NAME.img and returns its path.
std::string put_image(
    const TempDir &dir, const std::string &name, const std::string &bytes)
{
	const std::string path = dir.path(name + ".img");
	write_file(path, bytes);
	return path;
}

// Makes raw's form by its command, or says why it cannot.
std::string make_form(const Form &form, const std::string &raw, bool *made)
{
	*made = false;
	const std::string why = why_not_installed(form.tool);
	if (!why.empty())
		return why;
	bool ok = false;
	shell(std::string("set -e; sh -c '") + form.command + "' sh '" + raw +
		"' 2>&1",
	    &ok);
	*made = ok;
	return ok ? "" : std::string(form.command) + " failed";
}

struct ExtentCase {
	const char *name;
	const char
	    *source;  // what says how long it is, as the message names it
};

const ExtentCase extent_cases[] = {
    {"grub_rescue_cdrom", "partition table"},
    {"grub_rescue_floppy", "partition table"},
    {"grub_rescue_usb", "partition table"},
    {"ipxe_iso", "partition table"},
    {"memtest86_x64_iso", "partition table"},
    {"memtest86_ia32_iso", "partition table"},
    {"sfdisk_mbr", "partition table"},
    {"sfdisk_gpt", "partition table"},
    {"sgdisk_gpt", "partition table"},
    {"parted_gpt", "partition table"},
    {"parted_mbr_space_after", "partition table"},
    {"fdisk_gpt_4096", "partition table"},
    {"genimage_gpt", "partition table"},
    {"xorriso_iso", "ISO 9660 volume descriptor"},
    {"mkfs_ext4", "ext2/3/4 superblock"},
    {"mkfs_vfat", "FAT boot sector"},
    {"mkfs_vfat_fat16", "FAT boot sector"},
    {"mkfs_vfat_fat32", "FAT boot sector"},
    // No MBR: its boot code over the entries' status bytes is not one.
    {"mkfs_vfat_fat32_boot_code_to_1fd", "FAT boot sector"},
    {"mksquashfs", "squashfs superblock"},
};

class ImageExtent : public ::testing::TestWithParam<ExtentCase> {};

// Whole, the image is written with 0 in every form; cut in the middle of its
// last partition (or file system) or one sector short of its extent, it is
// written whole too, as far as it goes, with 247 and the message. One sector
// off an image that holds space after its extent is still 0. Its streams
// one after another, split in that middle, are 0; the first stream alone is
// the cut.
TEST_P(ImageExtent, ShorterThanItSaysIsCutInEveryForm)
{
	const ExtentCase &c = GetParam();
	if (exists(image_path(c.name, ".missing"))) {
		GTEST_SKIP()
		    << read_file(image_path(c.name, ".missing")) << "; skipped";
	}
	const std::string image = read_file(image_path(c.name, ".img"));
	unsigned long long extent_read = 0;
	unsigned long long middle_read = 0;
	ASSERT_EQ(sscanf(read_file(image_path(c.name, ".cuts")).c_str(),
		      "%llu %llu", &extent_read, &middle_read),
	    2);
	ASSERT_LE(extent_read, image.size());
	ASSERT_LT(middle_read, extent_read);
	// Inside the image, so they fit its size.
	const auto extent = static_cast<size_t>(extent_read);
	const auto middle = static_cast<size_t>(middle_read);

	struct Cut {
		const char *name;
		size_t length;
		bool short_of_extent;
	};
	std::vector<Cut> cuts = {{"whole", image.size(), false},
	    {"middle", middle, true}, {"sector_short", extent - 512, true}};
	if (image.size() - 512 >= extent)
		cuts.push_back(
		    {"sector_off_the_space_after", image.size() - 512, false});

	// Under an emulator every run costs many times more, and what differs
	// there is the tool's arithmetic, not the forms: raw and gzip alone.
	const bool every_form = *emulator == '\0';
	if (!every_form) {
		std::cout << "under " << emulator
			  << ": the raw and gzip forms alone, for time\n";
	}
	for (const Cut &cut : cuts) {
		SCOPED_TRACE(cut.name);
		TempDir tmp;
		const std::string bytes = image.substr(0, cut.length);
		const std::string raw = put_image(tmp, c.name, bytes);
		const std::string err = cut.short_of_extent
		    ? cut_message(cut.length, c.source, extent)
		    : "";
		for (const Form &form : forms) {
			if (!every_form && &form > &forms[1])
				break;
			SCOPED_TRACE(std::string("form ") + form.tool);
			bool made = false;
			const std::string why = make_form(form, raw, &made);
			if (!made) {
				ADD_FAILURE() << why;
				continue;
			}
			expect_each_run_writes(raw + form.suffix,
			    tmp.path("target"), bytes, err,
			    cut.short_of_extent ? 247 : 0);
		}
	}

	if (!every_form)
		return;
	TempDir tmp;
	const std::string first =
	    put_image(tmp, "first", image.substr(0, middle));
	const std::string rest = put_image(tmp, "rest", image.substr(middle));
	for (const Form &form : stream_forms) {
		SCOPED_TRACE(std::string("streams of ") + form.tool);
		const std::string why = why_not_installed(form.tool);
		if (!why.empty()) {
			ADD_FAILURE() << why;
			continue;
		}
		const std::string one =
		    tmp.path(std::string("one") + form.suffix);
		const std::string two =
		    tmp.path(std::string("two") + form.suffix);
		bool ok = false;
		shell(std::string("set -e; enc() { ") + form.command +
			"; }; enc '" + first + "' > '" + one + "'; cp '" + one +
			"' '" + two + "'; enc '" + rest + "' >> '" + two + "'",
		    &ok);
		ASSERT_TRUE(ok);
		expect_each_run_writes(two, tmp.path("target"), image);
		expect_each_run_writes(one, tmp.path("target"),
		    image.substr(0, middle),
		    cut_message(middle, c.source, extent), 247);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageExtent, ::testing::ValuesIn(extent_cases), CaseName());

// Little-endian fields, for the tables made or spoilt below.
void put_le(std::string *bytes, size_t at, uint64_t value, size_t length)
{
	for (size_t i = 0; i < length; i++)
		(*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Sets a GPT's two CRCs (header at 512, entries at 1024, as many and as
// large as the header says) right again.
void fix_gpt_crcs(std::string *bytes)
{
	const auto *data =
	    reinterpret_cast<const unsigned char *>(bytes->data());
	const uInt array_size = static_cast<uInt>(
	    le_field(*bytes, 512 + 80, 4) * le_field(*bytes, 512 + 84, 4));
	put_le(bytes, 512 + 88, crc32(0, data + 1024, array_size), 4);
	put_le(bytes, 512 + 16, 0, 4);
	put_le(bytes, 512 + 16,
	    crc32(0, data + 512,
		static_cast<uInt>(le_field(*bytes, 512 + 12, 4))),
	    4);
}

std::string fixture(const char *name)
{
	return read_file(image_path(name, ".img"));
}

// A boot sector's signature on a MiB of pattern, with entry 0 of the MBR
// area starting at 2048 and 4 MiB long, and the status bytes given.
std::string boot_sector_with_status(unsigned char status)
{
	std::string bytes(mib, '\0');
	uint32_t state = 12345;
	for (char &byte : bytes) {
		state = state * 1103515245 + 12345;
		byte = static_cast<char>(state >> 16);
	}
	for (size_t entry = 446; entry < 510; entry += 16)
		bytes[entry] = static_cast<char>(status);
	put_le(&bytes, 446 + 8, 2048, 4);
	put_le(&bytes, 446 + 12, 8192, 4);
	bytes[510] = '\x55';
	bytes[511] = '\xAA';
	return bytes;
}

// The tables below, each spoilt in one way.
std::string gpt_bad_header_crc()
{
	std::string bytes = fixture("sfdisk_gpt");
	bytes[512 + 16] = static_cast<char>(bytes[512 + 16] ^ 1);
	return bytes;
}

std::string gpt_bad_entry_array_crc()
{
	// A byte of the first entry's name.
	std::string bytes = fixture("sfdisk_gpt");
	bytes[1024 + 56] = static_cast<char>(bytes[1024 + 56] ^ 1);
	return bytes;
}

std::string gpt_entry_ending_at_2_to_the_63()
{
	// The first entry's last LBA, 2^54 - 1: it ends at 2^63.
	std::string bytes = fixture("sfdisk_gpt");
	put_le(&bytes, 1024 + 40, (uint64_t{1} << 54) - 1, 8);
	fix_gpt_crcs(&bytes);
	return bytes;
}

std::string gpt_entry_size_64()
{
	// A multiple of 8, but under 128: an entry takes 128 bytes times a
	// power of two.
	std::string bytes = fixture("sfdisk_gpt");
	put_le(&bytes, 512 + 84, 64, 4);
	fix_gpt_crcs(&bytes);
	return bytes;
}

std::string gpt_entry_array_far_past_the_chunk()
{
	// LBA 2^40: at 2^49 bytes, far past any memory the run has mapped,
	// so that a read there would end the run with a signal (the entries'
	// CRC stays theirs, at 1024).
	std::string bytes = fixture("sfdisk_gpt");
	put_le(&bytes, 512 + 72, uint64_t{1} << 40, 8);
	fix_gpt_crcs(&bytes);
	return bytes;
}

std::string protective_mbr_alone()
{
	std::string bytes(mib, '\0');
	bytes[446 + 4] = '\xEE';
	put_le(&bytes, 446 + 8, 1, 4);
	put_le(&bytes, 446 + 12, 0xFFFFFFFF, 4);
	bytes[510] = '\x55';
	bytes[511] = '\xAA';
	return bytes;
}

std::string random_bytes_with_55_aa()
{
	return boot_sector_with_status(0x3C);
}

std::string boot_sector_status_bytes_ff()
{
	return boot_sector_with_status(0xFF);
}

std::string fat_bytes_per_sector_not_a_power_of_two()
{
	std::string bytes = fixture("mkfs_vfat");
	put_le(&bytes, 11, 768, 2);
	return bytes;
}

std::string mbr_in_the_second_chunk()
{
	// Only the first chunk says how long the image is.
	std::string bytes(chunk + mib, '\0');
	bytes[chunk + 446 + 4] = '\x83';
	put_le(&bytes, chunk + 446 + 8, 2048, 4);
	put_le(&bytes, chunk + 446 + 12, 0x100000, 4);
	bytes[chunk + 510] = '\x55';
	bytes[chunk + 511] = '\xAA';
	return bytes;
}

std::string iso9660_endian_copies_disagree()
{
	// The big-endian volume space size, one block more.
	std::string bytes = fixture("xorriso_iso");
	bytes[32768 + 87] = static_cast<char>(bytes[32768 + 87] + 1);
	return bytes;
}

std::string iso9660_supplementary_descriptor_first()
{
	// Type 2 where the primary volume descriptor (type 1) is.
	std::string bytes = fixture("xorriso_iso");
	bytes[32768] = 2;
	return bytes;
}

struct NoExtentCase {
	const char *name;
	const char *needs;  // the fixture it is made from, or ""
	std::string (*make)();
};

const NoExtentCase no_extent_cases[] = {
    {"gpt_bad_header_crc", "sfdisk_gpt", gpt_bad_header_crc},
    {"gpt_bad_entry_array_crc", "sfdisk_gpt", gpt_bad_entry_array_crc},
    {"gpt_entry_ending_at_2_to_the_63", "sfdisk_gpt",
	gpt_entry_ending_at_2_to_the_63},
    {"gpt_entry_size_64", "sfdisk_gpt", gpt_entry_size_64},
    {"gpt_entry_array_far_past_the_chunk", "sfdisk_gpt",
	gpt_entry_array_far_past_the_chunk},
    {"protective_mbr_alone", "", protective_mbr_alone},
    {"random_bytes_with_55_aa", "", random_bytes_with_55_aa},
    {"boot_sector_status_bytes_ff", "", boot_sector_status_bytes_ff},
    {"fat_bytes_per_sector_not_a_power_of_two", "mkfs_vfat",
	fat_bytes_per_sector_not_a_power_of_two},
    {"mbr_in_the_second_chunk", "", mbr_in_the_second_chunk},
    {"iso9660_endian_copies_disagree", "xorriso_iso",
	iso9660_endian_copies_disagree},
    {"iso9660_supplementary_descriptor_first", "xorriso_iso",
	iso9660_supplementary_descriptor_first},
};

class NoExtent : public ::testing::TestWithParam<NoExtentCase> {};

// A table that is not valid gives no extent: whole or cut in half, the image
// is written with 0, as any image is.
TEST_P(NoExtent, IsWrittenWholeOrCutWithZero)
{
	const NoExtentCase &c = GetParam();
	if (*c.needs != '\0' && exists(image_path(c.needs, ".missing"))) {
		GTEST_SKIP() << read_file(image_path(c.needs, ".missing"))
			     << "; skipped";
	}
	const std::string image = c.make();
	for (const size_t length : {image.size(), image.size() / 2}) {
		SCOPED_TRACE(length);
		TempDir tmp;
		const std::string bytes = image.substr(0, length);
		expect_each_run_writes(
		    put_image(tmp, c.name, bytes), tmp.path("target"), bytes);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NoExtent, ::testing::ValuesIn(no_extent_cases), CaseName());

// The same GPT with its CRCs set right again is read: the spoilt tables
// above are refused for what was spoilt, not for how they were made.
TEST(NoExtent, TheGptWithItsCrcsMadeRightAgainIsRead)
{
	if (exists(image_path("sfdisk_gpt", ".missing")))
		GTEST_SKIP() << "sfdisk_gpt was not made; skipped";
	std::string image = fixture("sfdisk_gpt");
	fix_gpt_crcs(&image);
	TempDir tmp;
	const std::string bytes = image.substr(0, image.size() / 2);
	expect_each_run_writes(put_image(tmp, "gpt", bytes), tmp.path("target"),
	    bytes, cut_message(bytes.size(), "partition table", image.size()),
	    247);
}

}  // namespace
