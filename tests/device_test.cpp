// Real block devices: loop devices over files, written in place, too small
// for the stream, and failing with an I/O error.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gz.h"
#include "harness.h"
#include "loop_device.h"
#include "simdev/kernel_outcome.h"

namespace {

#define SKIP_WITHOUT_LOOP_DEVICES() SKIP_UNLESS_EMPTY(why_no_loop_devices())

// A chunk's length as the tool's message gives it.
constexpr auto whole_chunk = static_cast<long long>(chunk);

class SmallTmpfs {
public:
	SmallTmpfs(const std::string &dir, const char *size)
	{
		const std::string options = std::string("size=") + size;
		mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0,
			       options.c_str()) == 0;
		dir_ = dir;
	}
	~SmallTmpfs()
	{
		if (mounted_)
			umount(dir_.c_str());
	}
	SmallTmpfs(const SmallTmpfs &) = delete;
	SmallTmpfs &operator=(const SmallTmpfs &) = delete;
	bool mounted() const { return mounted_; }

private:
	std::string dir_;
	bool mounted_ = false;
};

// Runs the tool on image, gzipped into a file, onto a loop device over
// backing, which is detached again before this returns; sets device, if
// asked, to what the loop device held after the run, read through it. False
// if losetup failed.
bool run_onto_loop(const std::string &image, const std::string &backing,
    Outcome *r, std::string *device = nullptr)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(image));
	LoopDevice loop(backing);
	if (loop.node().empty())
		return false;
	*r = run_tool(tmp.path("in.gz"), loop.node());
	if (device != nullptr)
		*device = read_file(loop.node());
	return true;
}

TEST(LoopDevice, IsWrittenInPlaceAndKeepsItsBytesBeyondTheStream)
{
	SKIP_WITHOUT_LOOP_DEVICES();
	TempDir tmp;
	const std::string old = random_bytes(40 * mib, 11);
	const std::string image = pattern(25 * mib + 512, 1);
	write_file(tmp.path("backing"), old);
	Outcome r;
	std::string device;
	ASSERT_TRUE(run_onto_loop(image, tmp.path("backing"), &r, &device))
	    << "losetup failed";
	EXPECT_EQ(r.out, progress(3));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	ASSERT_EQ(device.size(), old.size());
	EXPECT_TRUE(device == image + old.substr(image.size()));
	EXPECT_TRUE(
	    read_file(tmp.path("backing")) == image + old.substr(image.size()));
}

TEST(LoopDevice, SmallerThanTheStreamTakesAShortWrite)
{
	SKIP_WITHOUT_LOOP_DEVICES();
	TempDir tmp;
	const std::string image = pattern(25 * mib, 2);
	write_file(tmp.path("backing"), std::string(15 * mib, '\x55'));
	Outcome r;
	std::string device;
	ASSERT_TRUE(run_onto_loop(image, tmp.path("backing"), &r, &device))
	    << "losetup failed";
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.status, 246);
	// The block layer takes what fits and returns its count; a kernel may
	// fail the write instead. A count is all that fits, and on the device.
	const FailedWrite w = failed_write(r.err, "\n");
	ASSERT_TRUE(w.found && w.length == whole_chunk) << r.err;
	say_kernel_outcome(shown_as(w));
	if (w.count != -1) {
		EXPECT_EQ(r.err, "Failed write (5242880/10485760).\n");
		EXPECT_TRUE(device == image.substr(0, 15 * mib));
	} else {
		EXPECT_TRUE(device.compare(0, chunk, image, 0, chunk) == 0);
	}
}

// The loop device is larger than the tmpfs that holds its sparse backing
// file, so the device fails once the tmpfs is full.
TEST(LoopDevice, FailingWithAnIOErrorKeepsTheChunksBefore)
{
	SKIP_WITHOUT_LOOP_DEVICES();
	// The tmpfs too is mounted under the device lock, which the loop
	// device would take only after it.
	const DeviceLock lock;
	TempDir tmp;
	const std::string image = pattern(25 * mib, 3);
	ASSERT_EQ(mkdir(tmp.path("small").c_str(), 0755), 0);
	SmallTmpfs fs(tmp.path("small"), "16M");
	ASSERT_TRUE(fs.mounted()) << "cannot mount a tmpfs";
	write_file(tmp.path("small/backing"), "");
	ASSERT_EQ(truncate(tmp.path("small/backing").c_str(), 64 * mib), 0);
	Outcome r;
	ASSERT_TRUE(run_onto_loop(image, tmp.path("small/backing"), &r))
	    << "losetup failed";
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.status, 246);
	// The block layer reports -1; a kernel may give the count that the
	// backing file took instead, which is then on it.
	const FailedWrite w = failed_write(r.err, "\n");
	EXPECT_TRUE(w.found && w.length == whole_chunk && w.count >= -1 &&
	    w.count < whole_chunk)
	    << r.err;
	say_kernel_outcome(shown_as(w));
	const std::string backing = read_file(tmp.path("small/backing"));
	EXPECT_TRUE(backing.compare(0, chunk, image, 0, chunk) == 0);
	if (w.count > 0) {
		const auto taken = chunk + static_cast<size_t>(w.count);
		EXPECT_TRUE(backing.compare(0, taken, image, 0, taken) == 0)
		    << "the count names bytes that are not on the device";
	}
}

}  // namespace
