// Images in xz, zstd and bzip2, made by the real encoders at build time
// (tests/fixtures.cmake), and the forms that the tool refuses: what reaches
// the target, from files, pipes, FIFOs, /dev/stdin, a growing input and a
// loop device; cuts at each kind of boundary, damaged data, streams one
// after another, and bytes after the last stream judged by each format's
// reference tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cases.h"
#include "expect_runs.h"
#include "form_fixtures.h"
#include "forms.h"
#include "gz.h"
#include "harness.h"
#include "loop_device.h"

namespace {

using named_case::operator<<;

std::string fixture(const std::string &name)
{
	return read_file(fixture_path(name));
}

// What a fixture decodes to: the large image for the three made from it.
const std::string &image_of(const std::string &fixture_name)
{
	for (const char *large :
	    {"xz_threads_small_blocks", "zstd_threads", "pbzip2"})
		if (fixture_name == large)
			return large_image();
	return small_image();
}

std::string whole_image(const std::string &fixture_name, const std::string &)
{
	return image_of(fixture_name);
}

std::string all_but_the_last_byte(
    const std::string &fixture_name, const std::string &)
{
	const std::string &image = image_of(fixture_name);
	return image.substr(0, image.size() - 1);
}

// The command that decodes a form as its own project's tool does.
std::string reference_tool(const std::string &form)
{
	if (form == "xz")
		return "xz -dc";
	if (form == "zstd")
		return "zstd -dcq";
	return "bzip2 -dc";
}

std::string why_no_reference(const std::string &form)
{
	bool ok = false;
	const std::string tool = reference_tool(form);
	shell("command -v " + tool.substr(0, tool.find(' ')), &ok);
	return ok ? "" : tool + " is not installed";
}

// What the reference tool makes of input: its verdict and the bytes it
// wrote, also where it failed.
struct Reference {
	bool ok;
	std::string out;
};

Reference reference_decode(const std::string &form, const std::string &input)
{
	TempDir tmp;
	write_file(tmp.path("in"), input);
	Reference ref{false, ""};
	shell(reference_tool(form) + " < '" + tmp.path("in") + "' > '" +
		tmp.path("out") + "' 2>/dev/null",
	    &ref.ok);
	ref.out = read_file(tmp.path("out"));
	return ref;
}

std::string cut_message(const std::string &form)
{
	return "Error: the image is cut short inside its " + form + " data.\n";
}

std::string corrupt_message(
    const std::string &path, const std::string &form, const std::string &reason)
{
	return "imgspill: " + path + ": " + form + ": " + reason + "\n";
}

// The path by which the tool was given the input on each way in.
std::string input_path_on(const RunAndTarget &run, const std::string &file)
{
	return std::string(run.input_way) == "from a pipe" ? "/dev/stdin"
							   : file;
}

// Every encoder's output decodes to the image it was made from.
struct EncodedCase {
	const char *name;  // also the fixture's name
};

const EncodedCase encoded_cases[] = {
    {"xz_0"},
    {"xz_3"},
    {"xz_6"},
    {"xz_9e"},
    {"xz_check_none"},
    {"xz_check_crc32"},
    {"xz_check_sha256"},
    {"xz_threads_small_blocks"},
    {"pixz"},
    {"zstd_1"},
    {"zstd_3"},
    {"zstd_19"},
    {"zstd_long_27"},
    {"zstd_threads"},
    {"zstd_no_check"},
    {"bzip2_1"},
    {"bzip2_9"},
    {"pbzip2"},
};

class Encoded : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(Encoded, ReachesTheTargetWholeFromAFileAndAPipe)
{
	SKIP_UNLESS_EMPTY(why_no_fixture(GetParam().name));
	TempDir tmp;
	const std::string &image = image_of(GetParam().name);
	expect_each_run_writes(
	    fixture_path(GetParam().name), tmp.path("target"), image);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Encoded, ::testing::ValuesIn(encoded_cases), CaseName());

// An encoder's output cut short at one kind of boundary: everything that
// decodes is written (what the reference tool writes before it fails),
// then the cut is reported.
//
// The reference tools write what they decoded in pieces of their own (zstd
// 128 KiB, bzip2 5,000 bytes), and may keep the last piece back when they
// fail. Where that is not all that decoded, a case names what is:
// - the whole image, when only a trailer is missing;
// - bzip2's complete blocks, which bzip2recover writes out one by one;
// - all but the missing byte, in zstd's last block, which is stored raw
//   (its five bytes do not compress), and handed on as its bytes come.
using Decoded = std::function<std::string(
    const std::string &fixture_name, const std::string &cut)>;

std::string whole_image(const std::string &fixture_name, const std::string &);

std::string complete_bzip2_blocks(const std::string &, const std::string &cut)
{
	TempDir tmp;
	write_file(tmp.path("cut.bz2"), cut);
	shell("cd '" + tmp.dir() +
	    "' && bzip2recover cut.bz2 >/dev/null 2>&1 && cat rec*cut.bz2 | "
	    "bzip2 -dc > blocks");
	return read_file(tmp.path("blocks"));
}

std::string all_but_the_last_byte(
    const std::string &fixture_name, const std::string &);

struct CutCase {
	const char *name;
	const char *fixture;
	const char *form;
	std::function<size_t(const std::string &)> keep;  // bytes kept
	Decoded decoded = nullptr;  // nullptr: what the reference tool wrote
};

size_t xz_index_start(const std::string &stream)
{
	return stream.size() - xz_footer_size - xz_index_size(stream);
}

const CutCase cut_cases[] = {
    {"xz_right_after_the_stream_header", "xz_6", "xz",
	[](const std::string &) { return xz_header_size; }},
    {"xz_inside_a_block", "xz_6", "xz",
	[](const std::string &s) { return s.size() / 2; }},
    {"xz_inside_a_block_past_the_first_chunk", "xz_threads_small_blocks", "xz",
	[](const std::string &s) { return s.size() - 30000; }},
    {"xz_inside_the_index", "xz_6", "xz",
	[](const std::string &s) { return xz_index_start(s) + 2; }},
    {"xz_inside_the_index_of_many_blocks", "xz_threads_small_blocks", "xz",
	[](const std::string &s) { return xz_index_start(s) + 9; }},
    {"xz_inside_the_footer", "xz_6", "xz",
	[](const std::string &s) { return s.size() - 5; }},
    {"xz_one_byte_short", "xz_check_none", "xz",
	[](const std::string &s) { return s.size() - 1; }},
    {"zstd_right_after_the_frame_header", "zstd_3", "zstd",
	[](const std::string &s) { return zstd_frame_header_size(s); }},
    {"zstd_inside_a_block", "zstd_3", "zstd",
	[](const std::string &s) { return s.size() / 2; }},
    {"zstd_inside_the_checksum", "zstd_3", "zstd",
	[](const std::string &s) { return s.size() - 2; }, whole_image},
    {"zstd_inside_the_last_block_of_many", "zstd_threads", "zstd",
	[](const std::string &s) { return s.size() - 1000; }},
    {"zstd_without_a_checksum_one_byte_short", "zstd_no_check", "zstd",
	[](const std::string &s) { return s.size() - 1; },
	all_but_the_last_byte},
    {"bzip2_inside_a_block", "bzip2_9", "bzip2",
	[](const std::string &s) { return s.size() / 2; },
	complete_bzip2_blocks},
    // The stream ends in a 48-bit marker and a 32-bit CRC, not aligned to
    // bytes, and padding to the next byte.
    {"bzip2_inside_the_end_of_stream_marker", "bzip2_9", "bzip2",
	[](const std::string &s) { return s.size() - 8; }, whole_image},
    {"bzip2_inside_the_stream_crc", "bzip2_9", "bzip2",
	[](const std::string &s) { return s.size() - 2; }, whole_image},
    {"bzip2_inside_a_later_stream", "pbzip2", "bzip2",
	[](const std::string &s) { return s.size() / 3; },
	complete_bzip2_blocks},
};

class CutForm : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutForm, WritesWhatDecodedThenReportsTheCut)
{
	const auto &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	SKIP_UNLESS_EMPTY(why_no_reference(c.form));
	TempDir tmp;
	const std::string whole = fixture(c.fixture);
	const std::string input = whole.substr(0, c.keep(whole));
	write_file(tmp.path("in"), input);
	const Reference ref = reference_decode(c.form, input);
	EXPECT_FALSE(ref.ok) << reference_tool(c.form) << " took the cut";
	const std::string decoded =
	    c.decoded ? c.decoded(c.fixture, input) : ref.out;
	// Both are what the image begins with, and the reference tool wrote
	// no more than what decoded.
	const std::string &image = image_of(c.fixture);
	ASSERT_TRUE(decoded.size() >= ref.out.size());
	ASSERT_TRUE(image.compare(0, decoded.size(), decoded) == 0);
	ASSERT_TRUE(image.compare(0, ref.out.size(), ref.out) == 0);
	expect_each_run_writes(tmp.path("in"), tmp.path("target"), decoded,
	    cut_message(c.form), 247);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutForm, ::testing::ValuesIn(cut_cases), CaseName());

// One byte of an encoder's output changed: the input's name, the form and
// the library's reason, status 1, the chunks before the one in which the
// damage was found on the target and nothing of that one.
struct DamageCase {
	const char *name;
	const char *fixture;
	const char *form;
	std::function<void(std::string &)> damage;
	const char *reason;
	size_t chunks_written;
};

// Changes byte at of bytes by mask.
std::function<void(std::string &)> flip(
    std::function<size_t(const std::string &)> at, unsigned char mask = 1)
{
	return [at, mask](std::string &bytes) {
		bytes[at(bytes)] = static_cast<char>(
		    static_cast<unsigned char>(bytes[at(bytes)]) ^ mask);
	};
}

// The last byte of the check that ends the last block, right before the
// index.
size_t xz_last_check(const std::string &s)
{
	return xz_index_start(s) - 1;
}

// Sets a reserved bit of the stream flags and gives them a matching CRC:
// a header that is intact but names what no decoder supports.
void xz_reserved_flag(std::string &s)
{
	s[6] = 0x01;
	const uLong crc =
	    crc32(0, reinterpret_cast<const Bytef *>(s.data() + 6), 2);
	for (size_t i = 0; i < 4; i++)
		s[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

const DamageCase damage_cases[] = {
    {"xz_block_data", "xz_6", "xz",
	flip([](const std::string &s) { return s.size() / 2; }),
	"compressed data is corrupt", 0},
    {"xz_stream_header", "xz_6", "xz",
	flip([](const std::string &) { return size_t{7}; }),
	"compressed data is corrupt", 0},
    {"xz_reserved_stream_flag", "xz_6", "xz", xz_reserved_flag,
	"unsupported options", 0},
    {"xz_index", "xz_6", "xz",
	flip([](const std::string &s) { return xz_index_start(s) + 3; }),
	"compressed data is corrupt", 0},
    {"xz_footer", "xz_6", "xz",
	flip([](const std::string &s) { return s.size() - 6; }),
	"compressed data is corrupt", 0},
    // The last of eleven blocks, decoded beside the others, fails its
    // check in the second chunk.
    {"xz_check_of_the_last_block", "xz_threads_small_blocks", "xz",
	flip(xz_last_check), "compressed data is corrupt", 1},
    {"zstd_block_data", "zstd_3", "zstd",
	flip([](const std::string &s) { return s.size() / 2; }),
	"Restored data doesn't match checksum", 0},
    {"zstd_reserved_header_bit", "zstd_3", "zstd",
	flip([](const std::string &) { return size_t{4}; }, 0x08),
	"Unsupported frame parameter", 0},
    {"zstd_checksum_in_the_second_chunk", "zstd_threads", "zstd",
	flip([](const std::string &s) { return s.size() - 1; }),
	"Restored data doesn't match checksum", 1},
    {"bzip2_block_crc", "bzip2_9", "bzip2",
	flip([](const std::string &) { return size_t{10}; }),
	"data integrity error", 0},
    {"bzip2_block_data", "bzip2_9", "bzip2",
	flip([](const std::string &s) { return s.size() / 2; }),
	"data integrity error", 0},
    // The first bit of the last byte belongs to the last stream's CRC,
    // checked after its last block reached the second chunk.
    {"bzip2_stream_crc_in_the_second_chunk", "pbzip2", "bzip2",
	flip([](const std::string &s) { return s.size() - 1; }, 0x80),
	"data integrity error", 1},
};

class DamagedForm : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedForm, FailsAfterTheChunksBeforeTheDamage)
{
	const auto &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	SKIP_UNLESS_EMPTY(why_no_reference(c.form));
	TempDir tmp;
	std::string input = fixture(c.fixture);
	const std::string &image = image_of(c.fixture);
	c.damage(input);
	write_file(tmp.path("in"), input);
	EXPECT_FALSE(reference_decode(c.form, input).ok)
	    << reference_tool(c.form) << " took the damage";
	Launch how;
	how.argv = {"imgspill", tmp.path("in"), tmp.path("target")};
	Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(c.chunks_written));
	EXPECT_EQ(r.err, corrupt_message(tmp.path("in"), c.form, c.reason));
	EXPECT_EQ(r.status, 1);
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), c.chunks_written * chunk);
	EXPECT_TRUE(target == image.substr(0, c.chunks_written * chunk));

	// Standard output is flushed before the report, so on one pipe the
	// progress lines come first.
	if (c.chunks_written > 0) {
		how.merge_output = true;
		r = launch(how);
		EXPECT_EQ(r.out,
		    progress(c.chunks_written) +
			corrupt_message(tmp.path("in"), c.form, c.reason));
	}
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedForm, ::testing::ValuesIn(damage_cases), CaseName());

// Streams and frames one after another, with what may stand between them.
const InputCase joined_cases[] = {
    {"xz_streams_across_a_chunk_seam",
	[] { return fixture("xz_6") + fixture("xz_threads_small_blocks"); },
	[] { return small_image() + large_image(); }},
    {"xz_stream_padding_between_and_after",
	[] {
		return fixture("xz_0") + std::string(8, '\0') +
		    fixture("xz_check_none") + std::string(4, '\0');
	},
	[] { return small_image() + small_image(); }},
    {"zstd_frames_across_a_chunk_seam",
	[] { return fixture("zstd_3") + fixture("zstd_threads"); },
	[] { return small_image() + large_image(); }},
    {"zstd_skippable_frames_first_and_between",
	[] {
		return zstd_skippable_frame(0, "not part of the image") +
		    fixture("zstd_1") + zstd_skippable_frame(0xf, "") +
		    zstd_skippable_frame(7, std::string(70000, 'x')) +
		    fixture("zstd_no_check");
	},
	[] { return small_image() + small_image(); }},
    // The second stream's blocks are smaller: its header is read anew.
    {"bzip2_streams_of_two_block_sizes",
	[] { return fixture("bzip2_9") + fixture("bzip2_1"); },
	[] { return small_image() + small_image(); }},
};

class Joined : public ::testing::TestWithParam<InputCase> {};

TEST_P(Joined, DecodeInTheirOrder)
{
	for (const char *name : {"xz_6", "xz_threads_small_blocks", "xz_0",
		 "xz_check_none", "zstd_3", "zstd_threads", "zstd_1",
		 "zstd_no_check", "bzip2_9", "bzip2_1"})
		SKIP_UNLESS_EMPTY(why_no_fixture(name));
	TempDir tmp;
	write_file(tmp.path("in"), GetParam().input());
	const std::string image = GetParam().image();
	expect_each_run_writes(tmp.path("in"), tmp.path("target"), image);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Joined, ::testing::ValuesIn(joined_cases), CaseName());

// Bytes after the last stream: the tool's verdict is the reference tool's.
// Where that succeeds, the target gets the same bytes; where it fails, the
// tool fails with the status and message given here (247 where too few
// bytes follow to tell them from a stream cut short), and the chunk in
// which it failed is not written.
struct TrailCase {
	const char *name;
	const char *fixture;
	const char *form;
	std::string tail;
	int status;
	const char *reason;  // for status 1
	// Fewer bytes than a frame header, which libzstd 1.5 refuses at
	// once and 1.4 waits to see whole: a cut (247) is right as well.
	bool or_cut = false;
};

const std::string junk = "not part of the image\n";

const TrailCase trail_cases[] = {
    {"xz_four_zeros", "xz_6", "xz", std::string(4, '\0'), 0, ""},
    {"xz_4_KiB_of_zeros", "xz_6", "xz", std::string(4096, '\0'), 0, ""},
    {"xz_three_zeros", "xz_6", "xz", std::string(3, '\0'), 1,
	"compressed data is corrupt"},
    {"xz_junk", "xz_6", "xz", junk, 1, "compressed data is corrupt"},
    {"xz_partial_magic", "xz_6", "xz",
	"\xfd"
	"7z",
	247, ""},
    {"xz_magic_then_junk", "xz_6", "xz",
	std::string("\xfd"
		    "7zXZ\0",
	    6) +
	    junk,
	1, "compressed data is corrupt"},
    {"zstd_one_zero", "zstd_3", "zstd", std::string(1, '\0'), 1,
	"Unknown frame descriptor", true},
    {"zstd_four_zeros", "zstd_3", "zstd", std::string(4, '\0'), 1,
	"Unknown frame descriptor", true},
    {"zstd_4_KiB_of_zeros", "zstd_3", "zstd", std::string(4096, '\0'), 1,
	"Unknown frame descriptor"},
    {"zstd_junk", "zstd_3", "zstd", junk, 1, "Unknown frame descriptor"},
    {"zstd_partial_magic", "zstd_3", "zstd", "\x28\xb5\x2f", 247, ""},
    {"zstd_magic_then_junk", "zstd_3", "zstd", "\x28\xb5\x2f\xfd" + junk, 1,
	"Unsupported frame parameter"},
    {"bzip2_zeros", "bzip2_9", "bzip2", std::string(4096, '\0'), 0, ""},
    {"bzip2_junk", "bzip2_9", "bzip2", junk, 0, ""},
    {"bzip2_partial_magic", "bzip2_9", "bzip2", "BZh", 247, ""},
    {"bzip2_magic_then_junk", "bzip2_9", "bzip2", "BZh9" + junk, 1,
	"data integrity error"},
};

class Trailing : public ::testing::TestWithParam<TrailCase> {};

TEST_P(Trailing, BytesGetTheReferenceToolsVerdict)
{
	const auto &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	SKIP_UNLESS_EMPTY(why_no_reference(c.form));
	TempDir tmp;
	const std::string input = fixture(c.fixture) + c.tail;
	write_file(tmp.path("in"), input);
	const Reference ref = reference_decode(c.form, input);
	EXPECT_EQ(ref.ok, c.status == 0) << reference_tool(c.form);
	if (ref.ok) {
		EXPECT_TRUE(ref.out == small_image());
	}
	for (const RunAndTarget &run :
	    run_tool_from_file_and_pipe(tmp.path("in"), tmp.path("target"))) {
		SCOPED_TRACE(run.input_way);
		const bool read_as_cut = c.or_cut && run.outcome.status == 247;
		if (read_as_cut)
			std::cout << "the tool read the bytes as a cut\n";
		else
			EXPECT_EQ(run.outcome.status, c.status);
		if (c.status == 1 && !read_as_cut) {
			EXPECT_EQ(run.outcome.out, progress(0));
			EXPECT_EQ(run.outcome.err,
			    corrupt_message(input_path_on(run, tmp.path("in")),
				c.form, c.reason));
			EXPECT_EQ(run.target, "");
		} else {
			EXPECT_EQ(run.outcome.out, progress(1));
			EXPECT_EQ(run.outcome.err,
			    run.outcome.status == 0 ? "" : cut_message(c.form));
			EXPECT_TRUE(run.target == small_image());
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheLastStream, Trailing, ::testing::ValuesIn(trail_cases), CaseName());

// A FIFO written by another process, and /dev/stdin on a file, for each
// decoded form.
// bzip2 streams one after another (each piece encoded by bzip2 alone, then
// put together, as pbzip2 writes them), whose ends leave one byte of a read
// unfilled: the 512 bytes first read to look for a tar, and the first chunk.
// Each read goes on into the next stream for its last byte, which differs
// from every byte a stale buffer could hold there.
TEST(Bzip2Streams, EndingOneByteShortOfAReadGoOnIntoTheNext)
{
	SKIP_UNLESS_EMPTY(why_no_reference("bzip2"));
	TempDir tmp;
	std::string image = pattern(chunk + 1000, 9);
	image[510] = '\x11';
	image[511] = '\x5a';
	image[chunk - 2] = '\x22';
	image[chunk - 1] = '\xa5';
	const size_t ends[] = {511, chunk - 1, image.size()};
	std::string input;
	size_t from = 0;
	for (const size_t end : ends) {
		write_file(tmp.path("piece"), image.substr(from, end - from));
		bool ok = false;
		shell("bzip2 -1 -c < '" + tmp.path("piece") + "' > '" +
			tmp.path("piece.bz2") + "'",
		    &ok);
		ASSERT_TRUE(ok);
		input += read_file(tmp.path("piece.bz2"));
		from = end;
	}
	write_file(tmp.path("in.bz2"), input);
	expect_each_run_writes(tmp.path("in.bz2"), tmp.path("target"), image);
}

TEST(FormsReadAsStreams, FromAFifoAndFromDevStdinOnAFile)
{
	const char *const names[] = {"xz_6", "zstd_3", "bzip2_1"};
	for (const char *name : names)
		SKIP_UNLESS_EMPTY(why_no_fixture(name));
	TempDir tmp;
	ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);
	for (const char *name : names) {
		SCOPED_TRACE(name);
		const std::vector<Launch> ways = fifo_and_dev_stdin(
		    fixture_path(name), tmp.path("fifo"), tmp.path("target"));
		for (const Launch &how : ways) {
			remove(tmp.path("target").c_str());
			const Outcome r = launch(how);
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(
			    read_file(tmp.path("target")) == small_image());
		}
	}
}

// The input grows after the tool has seen its end, as a download still
// being written: what arrives decodes on. Without it the same start ends as
// the reference tool judges it.
struct GrowCase {
	const char *name;
	const char *fixture;
	const char *form;
	std::function<std::string(const std::string &)> start;
	std::function<std::string(const std::string &)> rest;
	std::function<std::string()> image;  // start and rest decoded
	// What the start alone decodes to (as in CutCase), if it is cut.
	Decoded decoded = nullptr;
};

std::string first_half(const std::string &s)
{
	return s.substr(0, s.size() / 2);
}
std::string second_half(const std::string &s)
{
	return s.substr(s.size() / 2);
}
std::string whole(const std::string &s)
{
	return s;
}

const GrowCase grow_cases[] = {
    {"xz_cut_inside_a_block", "xz_6", "xz", first_half, second_half,
	small_image},
    {"xz_cut_inside_the_index", "xz_6", "xz",
	[](const std::string &s) { return s.substr(0, xz_index_start(s) + 2); },
	[](const std::string &s) { return s.substr(xz_index_start(s) + 2); },
	small_image},
    {"xz_a_second_stream_after_the_first", "xz_6", "xz", whole, whole,
	[] { return small_image() + small_image(); }},
    {"zstd_cut_inside_a_block", "zstd_3", "zstd", first_half, second_half,
	small_image},
    {"zstd_cut_inside_the_checksum", "zstd_3", "zstd",
	[](const std::string &s) { return s.substr(0, s.size() - 2); },
	[](const std::string &s) { return s.substr(s.size() - 2); },
	small_image, whole_image},
    {"zstd_a_second_frame_after_the_first", "zstd_3", "zstd", whole, whole,
	[] { return small_image() + small_image(); }},
    {"bzip2_cut_inside_a_block", "bzip2_9", "bzip2", first_half, second_half,
	small_image, complete_bzip2_blocks},
    {"bzip2_a_second_stream_after_the_first", "bzip2_9", "bzip2", whole, whole,
	[] { return small_image() + small_image(); }},
};

class GrowingForm : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowingForm, WhatArrivesAfterTheEndIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its input grow"));
	const auto &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	SKIP_UNLESS_EMPTY(why_no_reference(c.form));
	TempDir tmp;
	const std::string encoded = fixture(c.fixture);
	const std::string start = c.start(encoded);
	write_file(tmp.path("in"), start);
	const Reference ref = reference_decode(c.form, start);
	const std::string decoded =
	    c.decoded ? c.decoded(c.fixture, start) : ref.out;
	Outcome r = run_tool(tmp.path("in"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(chunks_for(decoded.size())));
	EXPECT_EQ(r.err, ref.ok ? "" : cut_message(c.form));
	EXPECT_EQ(r.status, ref.ok ? 0 : 247);
	EXPECT_TRUE(read_file(tmp.path("target")) == decoded);

	remove(tmp.path("target").c_str());
	write_file(tmp.path("rest"), c.rest(encoded));
	Launch how;
	how.argv = {"imgspill", tmp.path("in"), tmp.path("target")};
	how.env = preloading(GROW_AT_END_LIB,
	    {"IMGSPILL_TEST_GROW_INPUT=" + tmp.path("in"),
		"IMGSPILL_TEST_GROW_WITH=" + tmp.path("rest")});
	r = launch(how);
	EXPECT_TRUE(read_file(tmp.path("in")) == start + c.rest(encoded));
	const std::string image = c.image();
	EXPECT_EQ(r.out, progress(chunks_for(image.size())));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), image.size());
	EXPECT_TRUE(target == image);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, GrowingForm, ::testing::ValuesIn(grow_cases), CaseName());

// Forms that the tool does not decode: refused with their own message and
// status 251, the target byte for byte as it was. The form is told before
// the first progress line. (Archives are read: archive_test.cpp.)
struct RefusedCase {
	const char *name;
	const char *fixture;  // made by the real encoder, or nullptr
	std::function<std::string()> crafted;  // for a nullptr fixture
	const char *what;
	const char *out;
};

const RefusedCase refused_cases[] = {
    {"lz4", "lz4", nullptr, "lz4 data", ""},
    {"lz4_legacy", "lz4_legacy", nullptr, "lz4 data", ""},
    {"lzip", "lzip", nullptr, "lzip data", ""},
    {"lzop", "lzop", nullptr, "lzop data", ""},
    {"legacy_lzma", "legacy_lzma", nullptr, "legacy lzma data", ""},
    {"compress", "compress", nullptr, "compress (.Z) data", ""},
};

std::string refused_input(const RefusedCase &c)
{
	if (c.fixture == nullptr)
		return c.crafted();
	return fixture(c.fixture);
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, BeforeAnythingIsWritten)
{
	const auto &c = GetParam();
	if (c.fixture != nullptr)
		SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	TempDir tmp;
	write_file(tmp.path("in"), refused_input(c));
	const std::string old = random_bytes(64 * 1024, 3);
	for (bool from_pipe : {false, true}) {
		SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
		write_file(tmp.path("target"), old);
		const Outcome r = from_pipe
		    ? run_tool_from_pipe(tmp.path("in"), tmp.path("target"))
		    : run_tool(tmp.path("in"), tmp.path("target"));
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err,
		    "Error: \"" +
			(from_pipe ? std::string("/dev/stdin")
				   : tmp.path("in")) +
			"\" holds " + c.what +
			", not a disk image: unpack it first.\n");
		EXPECT_EQ(r.status, 251);
		EXPECT_TRUE(read_file(tmp.path("target")) == old);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Refused, ::testing::ValuesIn(refused_cases), CaseName());

// On a real block device: xz of many blocks past a chunk and zstd written in
// place, the device's bytes beyond the image kept; lz4 data refused with
// the device untouched.
TEST(FormsOnALoopDevice, AreWrittenInPlaceOrRefusedUntouched)
{
	SKIP_UNLESS_EMPTY(why_no_loop_devices());
	for (const char *name : {"xz_threads_small_blocks", "zstd_3", "lz4"})
		SKIP_UNLESS_EMPTY(why_no_fixture(name));
	struct DeviceCase {
		const char *fixture;
		const std::string *image;  // nullptr: refused
	};
	const DeviceCase cases[] = {{"xz_threads_small_blocks", &large_image()},
	    {"zstd_3", &small_image()}, {"lz4", nullptr}};
	TempDir tmp;
	const std::string old = random_bytes(12 * mib, 12);
	for (const DeviceCase &c : cases) {
		SCOPED_TRACE(c.fixture);
		write_file(tmp.path("backing"), old);
		Outcome r;
		std::string device;
		{
			LoopDevice loop(tmp.path("backing"));
			ASSERT_FALSE(loop.node().empty()) << "losetup failed";
			r = run_tool(fixture_path(c.fixture), loop.node());
			device = read_file(loop.node());
		}
		ASSERT_EQ(device.size(), old.size());
		if (c.image == nullptr) {
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err,
			    "Error: \"" + fixture_path(c.fixture) +
				"\" holds lz4 data, not a disk image: "
				"unpack it first.\n");
			EXPECT_EQ(r.status, 251);
			EXPECT_TRUE(device == old);
		} else {
			EXPECT_EQ(r.out, progress(chunks_for(c.image->size())));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(
			    device == *c.image + old.substr(c.image->size()));
		}
		EXPECT_TRUE(read_file(tmp.path("backing")) == device);
	}
}

}  // namespace
