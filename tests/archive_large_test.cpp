// An image of more than 4 GiB inside a zip64 archive, read from a file and
// from a pipe (a zip64 entry with a data descriptor): offsets past 2 GiB and
// 4 GiB land where they belong. The files go into $IMGSPILL_LARGE_TEST_DIR,
// or /dev/shm where that is not set.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"

namespace {

constexpr uint64_t image_size = (4ULL << 30) + chunk + 12345;

// Python's zipfile writes the entry, deflated at level 1, through a file
// object that cannot seek: sizes and CRC follow the data (a data
// descriptor), in zip64 fields. Every 4 KiB block starts with its offset.
const char *const make_zip = R"(
import struct, sys, zipfile
size = int(sys.argv[2])
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], "wb") as f, zipfile.ZipFile(Stream(f), "w",
        zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open("big.img", "w", force_zip64=True) as e:
        block = bytearray(1 << 20)
        for at in range(0, size, len(block)):
            n = min(len(block), size - at)
            for i in range(0, n, 4096):
                struct.pack_into("<Q", block, i, at + i)
            e.write(bytes(block[:n]))
)";

TEST(LargeArchive, Zip64ImageOfMoreThanFourGiBFromAFileAndAPipe)
{
	bool ok = false;
	shell("command -v python3", &ok);
	SKIP_UNLESS_EMPTY(ok ? "" : "python3 is not installed");
	const char *dir_setting = getenv("IMGSPILL_LARGE_TEST_DIR");
	const char *dir = dir_setting != nullptr && *dir_setting != '\0'
	    ? dir_setting
	    : "/dev/shm";
	struct statvfs fs;
	const uint64_t needed = image_size + (256ULL << 20);
	if (statvfs(dir, &fs) != 0 ||
	    static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < needed)
		GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in "
			     << dir << "; skipped";
	TempDir tmp(dir);
	write_file(tmp.path("make.py"), make_zip);
	shell("python3 '" + tmp.path("make.py") + "' '" + tmp.path("big.zip") +
		"' " + std::to_string(image_size),
	    &ok);
	ASSERT_TRUE(ok);
	for (bool from_pipe : {false, true}) {
		SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
		remove(tmp.path("target").c_str());
		const Outcome r = from_pipe
		    ? run_tool_from_pipe(
			  tmp.path("big.zip"), tmp.path("target"))
		    : run_tool(tmp.path("big.zip"), tmp.path("target"));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(r.out == progress(chunks_for(image_size)));
		FILE *in = fopen(tmp.path("target").c_str(), "rb");
		ASSERT_NE(in, nullptr);
		std::vector<unsigned char> got(1 << 20);
		uint64_t at = 0;
		size_t n;
		bool right = true;
		while ((n = fread(got.data(), 1, got.size(), in)) > 0) {
			for (size_t i = 0; i < n; i += 4096) {
				uint64_t offset = 0;
				memcpy(&offset, got.data() + i, sizeof offset);
				right = right && offset == at + i;
			}
			at += n;
		}
		fclose(in);
		EXPECT_EQ(at, image_size);
		EXPECT_TRUE(right);
	}
}

}  // namespace
