// A stream of more than 4 GiB onto a target: offsets past 2 GiB and 4 GiB
// must land where they belong, and the target's tail must stay. The files go
// into $IMGSPILL_LARGE_TEST_DIR, or /dev/shm where that is not set.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace {

constexpr uint64_t stream_size = (4ULL << 30) + chunk + 12345;
constexpr uint64_t tail_size = 4096;
constexpr size_t piece = 1 << 20;

// Every 4 KiB block starts with its own offset, so a block written at any
// other place, or a wrapped 32-bit offset, shows.
void fill_piece(uint64_t offset, unsigned char *buf, size_t len)
{
	memset(buf, 0, len);
	for (size_t i = 0; i < len; i += 4096) {
		uint64_t at = offset + i;
		memcpy(buf + i, &at, std::min<size_t>(sizeof at, len - i));
	}
}

TEST(LargeStream, MoreThanFourGiBReachesTheTargetAtTheRightOffsets)
{
	const char *dir_setting = getenv("IMGSPILL_LARGE_TEST_DIR");
	const char *dir = dir_setting != nullptr && *dir_setting != '\0'
	    ? dir_setting
	    : "/dev/shm";
	struct statvfs fs;
	const uint64_t needed = stream_size + tail_size + (256ULL << 20);
	if (statvfs(dir, &fs) != 0 ||
	    static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < needed)
		GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in "
			     << dir << "; skipped";
	TempDir tmp(dir);
	std::vector<unsigned char> buf(piece);

	gzFile out = gzopen(tmp.path("big.gz").c_str(), "wb1");
	ASSERT_NE(out, nullptr);
	for (uint64_t at = 0; at < stream_size; at += piece) {
		size_t len = static_cast<size_t>(
		    std::min<uint64_t>(piece, stream_size - at));
		fill_piece(at, buf.data(), len);
		ASSERT_EQ(gzwrite(out, buf.data(), static_cast<unsigned>(len)),
		    static_cast<int>(len));
	}
	ASSERT_EQ(gzclose(out), Z_OK);

	// The target exists already and ends past the stream with a tail.
	FILE *target = fopen(tmp.path("target").c_str(), "wb");
	ASSERT_NE(target, nullptr);
	ASSERT_EQ(fseeko(target, static_cast<off_t>(stream_size), SEEK_SET), 0);
	std::vector<unsigned char> tail(tail_size, 0xA5);
	ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), target), tail.size());
	ASSERT_EQ(fclose(target), 0);

	Outcome r = run_tool(tmp.path("big.gz"), tmp.path("target"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.out == progress(chunks_for(stream_size)));

	FILE *in = fopen(tmp.path("target").c_str(), "rb");
	ASSERT_NE(in, nullptr);
	std::vector<unsigned char> want(piece), got(piece);
	for (uint64_t at = 0; at < stream_size; at += piece) {
		size_t len = static_cast<size_t>(
		    std::min<uint64_t>(piece, stream_size - at));
		fill_piece(at, want.data(), len);
		ASSERT_EQ(fread(got.data(), 1, len, in), len) << "at " << at;
		ASSERT_EQ(memcmp(got.data(), want.data(), len), 0)
		    << "at " << at;
	}
	ASSERT_EQ(fread(got.data(), 1, piece, in), tail_size);
	EXPECT_EQ(memcmp(got.data(), tail.data(), tail_size), 0);
	fclose(in);
}

}  // namespace
