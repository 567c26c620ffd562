// Inputs that fail to decode and targets that fail to take the stream: each
// ends with its own message and status, and every chunk reported before the
// failure is on the target.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "cases.h"
#include "expect_runs.h"
#include "gz.h"
#include "harness.h"

namespace {

using named_case::operator<<;

std::string with_byte_flipped(std::string bytes, size_t from_end)
{
	bytes[bytes.size() - from_end] ^= 0x01;
	return bytes;
}

struct ReadFailure {
	const char *name;
	std::function<std::string()> input;
	size_t chunks_written;  // whole chunks before the one that failed
	const char *reason;  // zlib's text after the path
};

const ReadFailure read_failures[] = {
    {"corrupt_data_in_the_first_chunk",
	[] { return gzip_broken_after(pattern(3 * mib)); }, 0,
	"invalid block type"},
    {"corrupt_data_in_the_third_chunk",
	[] { return gzip_broken_after(pattern(21 * mib)); }, 2,
	"invalid block type"},
    // inflate reads the bad block header in the call that fills the second
    // chunk, so that chunk fails although all of its bytes decoded.
    {"corrupt_data_right_after_two_chunks",
	[] { return gzip_broken_after(pattern(20 * mib)); }, 1,
	"invalid block type"},
    {"wrong_crc_in_the_trailer",
	[] { return with_byte_flipped(gzip(pattern(25 * mib)), 8); }, 2,
	"incorrect data check"},
    {"wrong_length_in_the_trailer",
	[] { return with_byte_flipped(gzip(pattern(25 * mib)), 4); }, 2,
	"incorrect length check"},
    {"unknown_compression_method",
	[] {
		return std::string(
		    "\x1f\x8b\x09\x00\x00\x00\x00\x00\x00\x03xxxx", 14);
	},
	0, "unknown compression method"},
    {"bad_header_of_a_second_member_drops_the_whole_chunk",
	[] {
		return gzip(pattern(mib)) + std::string("\x1f\x8b\x09\x00", 4) +
		    std::string(16, '\0');
	},
	0, "unknown compression method"},
    {"bad_header_after_full_chunks",
	[] {
		return gzip(pattern(2 * chunk)) +
		    std::string("\x1f\x8b\x08\xe0", 4) + std::string(16, '\0');
	},
	2, "unknown header flags set"},
};

class ReadFails : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFails, AfterWritingTheChunksBeforeTheDamage)
{
	const auto &c = GetParam();
	TempDir tmp;
	const std::string input = c.input();
	write_file(tmp.path("in.gz"), input);
	const std::string report =
	    "imgspill: " + tmp.path("in.gz") + ": " + c.reason + "\n";

	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("target")};
	Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(c.chunks_written));
	EXPECT_EQ(r.err, report);
	EXPECT_EQ(r.status, 1);
	const std::string decoded = gunzip_prefix(input);
	const std::string target = read_file(tmp.path("target"));
	ASSERT_EQ(target.size(), c.chunks_written * chunk);
	EXPECT_TRUE(decoded.compare(0, target.size(), target) == 0);

	// Standard output is flushed before the report, so on one pipe the
	// progress lines come first.
	how.merge_output = true;
	r = launch(how);
	EXPECT_EQ(r.out, progress(c.chunks_written) + report);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadFails, ::testing::ValuesIn(read_failures), CaseName());

TEST(ReadFails, OnAnInputThatOpensButCannotBeRead)
{
	TempDir tmp;
	mkdir(tmp.path("dir").c_str(), 0755);
	Launch how;
	how.argv = {
	    "/usr/local/bin/imgspill", tmp.path("dir"), tmp.path("target")};
	how.merge_output = true;
	Outcome r = launch(how);
	EXPECT_EQ(r.out,
	    progress(0) + "/usr/local/bin/imgspill: " + tmp.path("dir") +
		": Is a directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

// An input that ends inside a member is no read error: everything that
// could be decoded is written, and the close of the input reports the cut.
struct CutCase {
	const char *name;
	size_t keep;  // bytes of the member kept; 0 keeps all but the last
};

class CutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShort, WritesWhatDecodedThenReportsTheClose)
{
	TempDir tmp;
	const std::string member = gzip(random_bytes(25 * mib, 8));
	const size_t keep =
	    GetParam().keep == 0 ? member.size() - 1 : GetParam().keep;
	const std::string input = member.substr(0, keep);
	write_file(tmp.path("in.gz"), input);
	const std::string decoded = gunzip_prefix(input);
	Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(chunks_for(decoded.size())));
	EXPECT_EQ(r.err, "failed gzclose");
	EXPECT_EQ(r.status, 247);
	EXPECT_TRUE(read_file(tmp.path("target")) == decoded);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutShort,
    ::testing::Values(CutCase{"magic_only", 2}, CutCase{"inside_the_header", 7},
	CutCase{"after_the_header", 10},
	CutCase{"inside_the_first_chunk", 3 * mib},
	CutCase{"inside_the_third_chunk", 23 * mib},
	CutCase{"inside_the_trailer", 0}),
    CaseName());

TEST(CutShort, ASecondMemberCutShortIsReportedToo)
{
	TempDir tmp;
	const std::string second = gzip(pattern(mib, 1));
	write_file(tmp.path("in.gz"),
	    gzip(pattern(mib)) + second.substr(0, second.size() / 2));
	Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	EXPECT_EQ(r.err, "failed gzclose");
	EXPECT_EQ(r.status, 247);
	EXPECT_EQ(
	    read_file(tmp.path("target")).compare(0, mib, pattern(mib)), 0);
}

std::string without_last(const std::string &bytes, size_t n)
{
	return bytes.substr(0, bytes.size() - n);
}

// zlib notices a cut only when it runs out of input with room left in a
// read request. These inputs end inside a member just as a request is
// filled, or where an older version of the tool was silent; each must still
// end with the close of the input failing, from a file and from a pipe.
const InputCase edge_cuts[] = {
    {"whole_chunk_image_cut_by_1",
	[] { return without_last(gzip(pattern(chunk)), 1); },
	[] { return pattern(chunk); }},
    {"whole_chunk_image_cut_by_4",
	[] { return without_last(gzip(pattern(chunk)), 4); },
	[] { return pattern(chunk); }},
    {"whole_chunk_image_cut_by_8",
	[] { return without_last(gzip(pattern(chunk)), 8); },
	[] { return pattern(chunk); }},
    {"whole_chunk_image_cut_by_9",
	[] { return without_last(gzip(pattern(chunk)), 9); },
	[] { return gunzip_prefix(without_last(gzip(pattern(chunk)), 9)); }},
    {"two_chunk_image_cut_in_the_trailer",
	[] { return without_last(gzip(pattern(2 * chunk, 4)), 3); },
	[] { return pattern(2 * chunk, 4); }},
    {"member_cut_where_16_KiB_decode",
	[] { return stored_member_cut(pattern(20000), 16384); },
	[] { return pattern(16384); }},
    {"second_member_cut_where_16_KiB_decode",
	[] {
		return gzip(pattern(mib)) +
		    stored_member_cut(pattern(20000, 5), 16384);
	},
	[] { return pattern(mib) + pattern(16384, 5); }},
    {"member_cut_where_a_chunk_ends",
	[] {
		return gzip(pattern(chunk - 16384)) +
		    stored_member_cut(pattern(20000, 6), 16384);
	},
	[] { return pattern(chunk - 16384) + pattern(16384, 6); }},
};

class CutAtAnEdge : public ::testing::TestWithParam<InputCase> {};

TEST_P(CutAtAnEdge, IsReportedFromAFileAndFromAPipe)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), GetParam().input());
	const std::string image = GetParam().image();
	expect_each_run_writes(tmp.path("in.gz"), tmp.path("target"), image,
	    "failed gzclose", 247);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutAtAnEdge, ::testing::ValuesIn(edge_cuts), CaseName());

// The input grows after the tool has seen its end: a download or a copy that
// is still being written. What arrives then is part of the image, and the
// tool writes it: after a complete member, inside a member, where zlib has
// already recorded the cut, after plain input, and again after a second
// pause. It must never drop it and end with 0 (an older version did: 16,384
// of 48,000 bytes written, status 0). A preloaded read() appends the next
// piece at each end-of-file, so the moments are the same on every run.
struct GrowCase {
	const char *name;
	std::function<std::string()> start;  // the input when the run begins
	// Appended at its first ends, one piece at each.
	std::function<std::vector<std::string>()> rest;
	int status_without_rest;  // the same start, ending there
	std::function<std::string()> image_without_rest;
	size_t chunks;  // reads that return data, with the rest
	std::function<std::string()> image;  // start and rest decoded
};

// Half of a member of data that does not compress: zlib meets the end of
// the input with room left in the request, and records the cut.
std::string first_half(const std::string &member)
{
	return member.substr(0, member.size() / 2);
}
std::string second_half(const std::string &member)
{
	return member.substr(member.size() / 2);
}
std::string incompressible_member()
{
	return gzip(random_bytes(3 * mib, 5));
}

const GrowCase grow_cases[] = {
    {"member_cut_where_16_KiB_decode",
	[] { return stored_member_cut(pattern(48000), 16384); },
	[] {
		return std::vector<std::string>{
		    rest_of_stored_member(pattern(48000), 16384)};
	},
	247, [] { return pattern(16384); }, 2, [] { return pattern(48000); }},
    {"member_cut_where_a_chunk_ends",
	[] {
		return gzip(pattern(chunk - 16384)) +
		    stored_member_cut(pattern(20000, 6), 16384);
	},
	[] {
		return std::vector<std::string>{
		    rest_of_stored_member(pattern(20000, 6), 16384)};
	},
	247, [] { return pattern(chunk - 16384) + pattern(16384, 6); }, 2,
	[] { return pattern(chunk - 16384) + pattern(20000, 6); }},
    {"member_cut_where_the_cut_is_recorded",
	[] { return first_half(incompressible_member()); },
	[] {
		return std::vector<std::string>{
		    second_half(incompressible_member())};
	},
	247, [] { return gunzip_prefix(first_half(incompressible_member())); },
	2, [] { return random_bytes(3 * mib, 5); }},
    {"plain_input_of_whole_chunks", [] { return pattern(2 * chunk, 3); },
	[] { return std::vector<std::string>{pattern(1000, 9)}; }, 0,
	[] { return pattern(2 * chunk, 3); }, 3,
	[] { return pattern(2 * chunk, 3) + pattern(1000, 9); }},
    // A download that has only just begun.
    {"empty_input", [] { return std::string(); },
	[] { return std::vector<std::string>{gzip(pattern(mib, 2))}; }, 0,
	[] { return std::string(); }, 1, [] { return pattern(mib, 2); }},
    // A download that pauses twice.
    {"plain_input_growing_twice", [] { return pattern(chunk, 3); },
	[] {
		return std::vector<std::string>{
		    pattern(1000, 9), pattern(2000, 8)};
	},
	0, [] { return pattern(chunk, 3); }, 3,
	[] { return pattern(chunk, 3) + pattern(1000, 9) + pattern(2000, 8); }},
    {"members_growing_twice", [] { return gzip(pattern(mib)); },
	[] {
		return std::vector<std::string>{
		    gzip(pattern(mib, 1)), gzip(pattern(mib, 2))};
	},
	0, [] { return pattern(mib); }, 3,
	[] { return pattern(mib) + pattern(mib, 1) + pattern(mib, 2); }},
};

class GrowsAtTheEnd : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowsAtTheEnd, WhatArrivesAfterTheEndIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its input grow"));
	const auto &c = GetParam();
	TempDir tmp;
	write_file(tmp.path("in"), c.start());
	Outcome r = run_tool(tmp.path("in"), tmp.path("target"));
	const std::string image_without_rest = c.image_without_rest();
	EXPECT_EQ(r.out, progress(chunks_for(image_without_rest.size())));
	EXPECT_EQ(r.err, c.status_without_rest == 0 ? "" : "failed gzclose");
	EXPECT_EQ(r.status, c.status_without_rest);
	EXPECT_TRUE(read_file(tmp.path("target")) == image_without_rest);

	remove(tmp.path("target").c_str());
	std::string pieces;  // the files that hold them, colon-separated
	std::string grown = c.start();
	const std::vector<std::string> rest = c.rest();
	for (size_t i = 0; i < rest.size(); i++) {
		const std::string name = tmp.path("rest" + std::to_string(i));
		write_file(name, rest[i]);
		pieces += (i == 0 ? "" : ":") + name;
		grown += rest[i];
	}
	Launch how;
	how.argv = {"imgspill", tmp.path("in"), tmp.path("target")};
	how.env = preloading(GROW_AT_END_LIB,
	    {"IMGSPILL_TEST_GROW_INPUT=" + tmp.path("in"),
		"IMGSPILL_TEST_GROW_WITH=" + pieces});
	r = launch(how);
	EXPECT_TRUE(read_file(tmp.path("in")) == grown);
	EXPECT_EQ(r.out, progress(c.chunks));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	const std::string image = c.image();
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), image.size());
	EXPECT_TRUE(target == image);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, GrowsAtTheEnd, ::testing::ValuesIn(grow_cases), CaseName());

// A FIFO whose first writer closed without a byte, and into which another
// writes at once: what arrives by the read after the end is the image, as
// for a file that grows; the run is no producer that failed.
TEST(GrowsAtTheEnd, AFifoEmptyAtItsFirstEndWritesWhatArrivesAfter)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its input grow"));
	TempDir tmp;
	const std::string fifo = tmp.path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	write_file(tmp.path("rest"), "what came later");
	Launch how;
	how.program = "bash";
	// The library is preloaded into the tool alone: bash may be of another
	// architecture (an i386 tool on amd64), whose loader would say so.
	how.argv = {"bash", "-c",
	    ": > \"$2\" & LD_PRELOAD=$TOOL_PRELOAD exec -a imgspill \"$1\" "
	    "\"$2\" \"$3\"",
	    "bash", tool_path(), fifo, tmp.path("target")};
	how.env = preloading(GROW_AT_END_LIB,
	    {"IMGSPILL_TEST_GROW_INPUT=" + fifo,
		"IMGSPILL_TEST_GROW_WITH=" + tmp.path("rest")});
	for (std::string &setting : how.env)
		if (setting.rfind("LD_PRELOAD=", 0) == 0)
			setting = "TOOL_PRELOAD=" + setting.substr(11);
	const Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp.path("target")), "what came later");
}

// The target takes only part of the stream: a file-size limit that is not a
// multiple of the chunk cuts a write short; one that is makes the next write
// fail outright, or, with SIGXFSZ left at its default, ends the process.
struct WriteFailure {
	const char *name;
	long long fsize_limit;
	bool ignore_sigxfsz;
	const char *message;
	int status;
	int signal;
	size_t chunks_written;
	size_t bytes_on_target;
};

const WriteFailure write_failures[] = {
    {"short_write", 15 * mib, false, "Failed write (5242880/10485760).\n", 246,
	0, 1, 15 * mib},
    {"short_write_of_the_first_chunk", 4097, false,
	"Failed write (4097/10485760).\n", 246, 0, 0, 4097},
    {"write_error_at_the_limit", 10 * mib, true,
	"Failed write (-1/10485760).\n", 246, 0, 1, 10 * mib},
    {"write_error_on_the_last_short_chunk", 20 * mib, true,
	"Failed write (-1/5242880).\n", 246, 0, 2, 20 * mib},
    {"limit_signal_at_its_default", 20 * mib, false, "", -1, SIGXFSZ, 2,
	20 * mib},
};

class WriteFails : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(WriteFails, KeepsTheChunksBeforeIt)
{
	const auto &c = GetParam();
	TempDir tmp;
	const std::string image = pattern(25 * mib, 7);
	write_file(tmp.path("in.gz"), gzip(image));
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("target")};
	how.fsize_limit = c.fsize_limit;
	how.ignore_sigxfsz = c.ignore_sigxfsz;
	Outcome r = launch(how);
	EXPECT_EQ(r.err, c.message);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.signal, c.signal);
	// A signal ends the process before standard output is flushed.
	EXPECT_EQ(r.out, c.signal != 0 ? "" : progress(c.chunks_written));
	EXPECT_TRUE(read_file(tmp.path("target")) ==
	    image.substr(0, c.bytes_on_target));

	if (c.signal == 0) {
		// Standard output is block-buffered on a pipe and flushed only
		// at exit, so the message comes before the progress lines.
		how.merge_output = true;
		r = launch(how);
		EXPECT_EQ(r.out, c.message + progress(c.chunks_written));
	}
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WriteFails, ::testing::ValuesIn(write_failures), CaseName());

// On a terminal standard output is line-buffered, so there each progress
// line comes out before a later failure's message.
TEST(WriteFails, OnATerminalTheMessageComesAfterTheProgressLines)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(25 * mib)));
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("target")};
	how.fsize_limit = 15 * mib;
	how.terminal_output = true;
	Outcome r = launch(how);
	// The terminal turns each newline into a carriage return and newline.
	EXPECT_EQ(r.out,
	    progress(1, terminal_line_end) +
		"Failed write (5242880/10485760).\r\n");
	EXPECT_EQ(r.status, 246);
}

TEST(WriteFails, OnAFullDevice)
{
	TempDir tmp;
	const std::pair<size_t, std::string> cases[] = {
	    {1, "Failed write (-1/1).\n"},
	    {25 * mib, "Failed write (-1/10485760).\n"}};
	for (const auto &[size, message] : cases) {
		write_file(tmp.path("in.gz"), gzip(pattern(size)));
		Outcome r = run_tool(tmp.path("in.gz"), "/dev/full");
		EXPECT_EQ(r.out, progress(0));
		EXPECT_EQ(r.err, message);
		EXPECT_EQ(r.status, 246);
	}
}

}  // namespace
