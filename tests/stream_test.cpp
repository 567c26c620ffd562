// What reaches the target, chunk by chunk, for every shape of input that
// decodes without an error.
#include <gtest/gtest.h>

#include "cases.h"
#include "expect_runs.h"
#include "gz.h"
#include "harness.h"

namespace {

// The extra field is one well-formed subfield: the two ID bytes AB, the length 4 in little-endian
// order (04 00), then the four bytes xtra. The explicit count of 8 matters: without it the string
// would end at the NUL inside the length.
const GzHeader every_flag{
    "disk.img", "a comment", std::string("AB\x04\x00xtra", 8), true, true};

// Each row pairs the bytes fed to the tool with the image expected on the target. Both are
// functions, so the large buffers are built when a case runs and not when the table is set up.
// Where input follows a member without being a member itself, the expected image stops at that
// member's end; input that does not start as gzip is expected back unchanged.
const InputCase stream_cases[] = {
    {"empty_member", [] { return gzip(""); }, [] { return std::string(); }},
    {"one_byte", [] { return gzip("x"); }, [] { return std::string("x"); }},
    {"exactly_one_chunk", [] { return gzip(pattern(chunk)); },
	[] { return pattern(chunk); }},
    {"one_chunk_and_a_byte", [] { return gzip(pattern(chunk + 1)); },
	[] { return pattern(chunk + 1); }},
    {"two_and_a_half_chunks", [] { return gzip(pattern(25 * mib)); },
	[] { return pattern(25 * mib); }},
    {"incompressible", [] { return gzip(random_bytes(chunk + 77, 1)); },
	[] { return random_bytes(chunk + 77, 1); }},
    {"every_header_flag", [] { return gzip(pattern(3 * mib), every_flag); },
	[] { return pattern(3 * mib); }},
    {"members_across_a_chunk_seam",
	[] { return gzip(pattern(15 * mib)) + gzip(pattern(6 * mib, 5)); },
	[] { return pattern(15 * mib) + pattern(6 * mib, 5); }},
    {"empty_members_between",
	[] { return gzip("") + gzip("ab") + gzip("") + gzip("cd") + gzip(""); },
	[] { return std::string("abcd"); }},
    {"zeros_after_the_member",
	[] { return gzip(pattern(mib)) + std::string(4096, '\0'); },
	[] { return pattern(mib); }},
    {"junk_after_the_member",
	[] { return gzip(pattern(mib)) + "not gzip at all\n"; },
	[] { return pattern(mib); }},
    {"lone_magic_byte_after_the_member",
	[] { return gzip(pattern(mib)) + "\x1f"; },
	[] { return pattern(mib); }},
    {"uncompressed", [] { return pattern(25 * mib, 2); },
	[] { return pattern(25 * mib, 2); }},
    {"single_magic_byte", [] { return std::string("\x1f"); },
	[] { return std::string("\x1f"); }},
    {"single_zero_byte", [] { return std::string(1, '\0'); },
	[] { return std::string(1, '\0'); }},
    // The input ends just as a read request is filled: a chunk, or the
    // 16 KiB that the first read of a member goes through.
    {"member_of_exactly_16_KiB", [] { return gzip(pattern(16 * 1024)); },
	[] { return pattern(16 * 1024); }},
    {"two_members_of_a_chunk_each",
	[] { return gzip(pattern(chunk)) + gzip(pattern(chunk, 1)); },
	[] { return pattern(chunk) + pattern(chunk, 1); }},
    {"uncompressed_whole_chunks", [] { return pattern(2 * chunk, 3); },
	[] { return pattern(2 * chunk, 3); }},
    // More bytes after the member than zlib reads at once (8 KiB), with
    // the magic bytes far into them.
    {"long_junk_after_a_whole_chunk",
	[] {
		// The 20000 zeros outlast two reads of 8 KiB (16384 bytes). What follows them is a valid
		// member, yet the expected image leaves it out: once something other than a member has
		// followed, decoding must not resume.
		return gzip(pattern(chunk)) + std::string(20000, '\0') +
		    gzip("not part of the image");
	},
	[] { return pattern(chunk); }},
    {"uncompressed_starting_like_gzip",
	[] { return std::string("\x1f\x8a") + pattern(mib); },
	[] { return std::string("\x1f\x8a") + pattern(mib); }},
};

class Stream : public ::testing::TestWithParam<InputCase> {};

TEST_P(Stream, ReachesTheTargetWholeInChunks)
{
	TempDir tmp;
	write_file(tmp.path("in"), GetParam().input());
	const std::string image = GetParam().image();
	expect_each_run_writes(tmp.path("in"), tmp.path("target"), image);
}

// GoogleTest builds the test names from what CaseName returns, so a new row needs a unique name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Stream, ::testing::ValuesIn(stream_cases), CaseName());

// Neither length is a whole number of MiB, so the image ends inside old data and a tail of 17 MiB
// and 2 bytes must survive.
TEST(Target, LongerThanTheStreamKeepsItsLengthAndTail)
{
	TempDir tmp;
	const std::string old = random_bytes(32 * mib + 5, 4);
	const std::string image = pattern(15 * mib + 3);
	write_file(tmp.path("target"), old);
	write_file(tmp.path("in.gz"), gzip(image));
	Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	EXPECT_EQ(r.status, 0);
	const std::string now = read_file(tmp.path("target"));
	// Has to stop the test on a mismatch: compare() below throws if the target is shorter than the
	// image.
	ASSERT_EQ(now.size(), old.size());
	// Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
	EXPECT_TRUE(now.compare(0, image.size(), image) == 0);
	EXPECT_TRUE(now.compare(image.size(), std::string::npos, old,
			image.size(), std::string::npos) == 0);
}

TEST(Target, ShorterThanTheStreamGrowsToItsLength)
{
	TempDir tmp;
	const std::string image = pattern(12 * mib);
	// Random old contents differ from the pattern, so a first MiB left unwritten would show.
	write_file(tmp.path("target"), random_bytes(mib, 6));
	write_file(tmp.path("in.gz"), gzip(image));
	EXPECT_EQ(run_tool(tmp.path("in.gz"), tmp.path("target")).status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

// A valid member without data must neither truncate the target nor write to it, and still counts
// as success.
TEST(Target, EmptyStreamLeavesAnExistingTargetUntouched)
{
	TempDir tmp;
	write_file(tmp.path("target"), "old contents");
	write_file(tmp.path("in.gz"), gzip(""));
	Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(0));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp.path("target")), "old contents");
}

}  // namespace
