// zstd images made with a long window (`zstd --long=N`), for the tests of
// the windows the tool decodes: their content is larger than the window, so
// that the frame asks for all of it, and one stretch of it comes back from
// farther than libzstd's default window (2^27) would reach. Their content
// is made piece by piece, as zstd reads it and as the target is compared,
// so that neither is ever held whole.
#ifndef IMGSPILL_TESTS_ZSTD_WINDOWS_H
#define IMGSPILL_TESTS_ZSTD_WINDOWS_H

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "gz.h"
#include "harness.h"

// A content of the window and 4 MiB, in pieces of 1 MiB: one piece of its
// own first and again 2 MiB short of the window (a match from that far
// back), and between them and after them one other piece over and over.
struct LongWindowContent {
	unsigned window_log;

	uint64_t size() const { return (uint64_t{1} << window_log) + 4 * mib; }
	uint64_t pieces() const { return size() / mib; }
	const std::string &piece(uint64_t n) const
	{
		static const std::string far = random_bytes(mib, 281);
		static const std::string near = random_bytes(mib, 282);
		const uint64_t again =
		    ((uint64_t{1} << window_log) - 2 * mib) / mib;
		return n == 0 || n == again ? far : near;
	}
};

// Writes the content through `zstd --long=N -1` into path, from a pipe, as
// the content of a download is often compressed: the frame records no
// content size, and its window is the whole 2^N bytes.
inline bool write_long_window_image(
    const LongWindowContent &content, const std::string &path)
{
	const std::string command =
	    "zstd -q -1 -T0 --long=" + std::to_string(content.window_log) +
	    " -c > '" + path + "'";
	FILE *zstd = popen(command.c_str(), "w");
	if (zstd == nullptr)
		return false;
	bool ok = true;
	for (uint64_t n = 0; n < content.pieces() && ok; n++)
		ok = fwrite(content.piece(n).data(), 1, mib, zstd) == mib;
	return pclose(zstd) == 0 && ok;
}

// Whether the file at path holds exactly the content.
inline bool holds_content(
    const std::string &path, const LongWindowContent &content)
{
	FILE *in = fopen(path.c_str(), "rb");
	if (in == nullptr)
		return false;
	std::string got(mib, '\0');
	bool same = true;
	for (uint64_t n = 0; n < content.pieces() && same; n++)
		same = fread(&got[0], 1, mib, in) == mib &&
		    got == content.piece(n);
	same = same && fgetc(in) == EOF;
	fclose(in);
	return same;
}

// Where a large target goes: $IMGSPILL_LARGE_TEST_DIR, or /dev/shm where
// that is not set; "" if it has not needed bytes free.
inline std::string dir_with_room(uint64_t needed)
{
	const char *setting = getenv("IMGSPILL_LARGE_TEST_DIR");
	const std::string dir =
	    setting != nullptr && *setting != '\0' ? setting : "/dev/shm";
	struct statvfs fs;
	if (statvfs(dir.c_str(), &fs) != 0 ||
	    static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < needed)
		return "";
	return dir;
}

// On a 32-bit build libzstd refuses a window over 2^30 with this text.
inline std::string too_much_memory(const std::string &path)
{
	return "imgspill: " + path +
	    ": zstd: Frame requires too much memory for decoding\n";
}

// Runs the tool on a long-window image of content, onto a new target in a
// directory with room, and checks that the target holds the content (or,
// on a 32-bit build, for a window over 2^30, libzstd's refusal).
inline void expect_long_window_decoded(const LongWindowContent &content)
{
	bool have_zstd = false;
	shell("command -v zstd", &have_zstd);
	if (!have_zstd)
		GTEST_SKIP() << "zstd is not installed; skipped";
	const uint64_t needed = content.size() + 64 * mib;
	const std::string dir = dir_with_room(needed);
	if (dir.empty())
		GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in "
			     << "$IMGSPILL_LARGE_TEST_DIR or /dev/shm; skipped";
	TempDir tmp(dir);
	const std::string image =
	    tmp.path("long" + std::to_string(content.window_log) + ".zst");
	ASSERT_TRUE(write_long_window_image(content, image));
	// The far piece came back as a match: the image holds it once.
	ASSERT_LT(read_file(image).size(), 3 * mib)
	    << "zstd did not reach back across the window";
	const Outcome r = run_tool(image, tmp.path("target"));
	if (sizeof(void *) == 4 && content.window_log > 30) {
		std::cout << "a 32-bit build: the window of 2^"
			  << content.window_log << " was refused\n";
		EXPECT_EQ(r.out, progress(0));
		EXPECT_EQ(r.err, too_much_memory(image));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(read_file(tmp.path("target")), "");
		return;
	}
	EXPECT_EQ(r.out, progress(chunks_for(content.size())));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(holds_content(tmp.path("target"), content));
}

#endif
