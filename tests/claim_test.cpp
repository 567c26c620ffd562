// Targets that must not be written: a block device that the system is using,
// a device node that is not there, a regular file in /dev, and a file that
// holds a compressed image (the operands swapped). Each is refused before a
// byte is written, and a device that is written is held against any other
// use until the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gz.h"
#include "harness.h"
#include "loop_device.h"

namespace {

using named_case::operator<<;

constexpr size_t device_size = 64 * mib;

void expect_refused(const Outcome &r, const std::string &target)
{
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Error: can't open \"" + target + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);
}

// How many 4 KiB blocks of image stand at their place on device: none, if
// nothing of the image was written.
size_t blocks_of_image_on(const std::string &device, const std::string &image)
{
	size_t found = 0;
	for (size_t at = 0; at + 4096 <= image.size(); at += 4096)
		found += device.compare(at, 4096, image, at, 4096) == 0;
	return found;
}

// A partition table of one partition, from 1 MiB to the end.
std::string one_partition_table()
{
	std::string sectors(device_size, '\0');
	const unsigned start = 2048;
	const auto count = static_cast<unsigned>(device_size / 512) - start;
	char *entry = &sectors[446];
	entry[4] = static_cast<char>(0x83);  // Linux
	for (int i = 0; i < 4; i++) {
		entry[8 + i] = static_cast<char>(start >> (8 * i));
		entry[12 + i] = static_cast<char>(count >> (8 * i));
	}
	sectors[510] = static_cast<char>(0x55);
	sectors[511] = static_cast<char>(0xAA);
	return sectors;
}

// Puts the device (node, over a file that holds one partition) to a use;
// returns what undoes it, or sets why to the reason it could not.
using Undo = std::function<void()>;
struct InUseCase {
	const char *name;
	Undo (*use)(
	    const std::string &node, const TempDir &tmp, std::string *why);
	// The target is a node of the device's own, made outside /dev.
	bool own_node = false;
};

Undo mount_ext4(const std::string &node, const TempDir &tmp, std::string *why)
{
	bool ok = false;
	shell("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" +
		node + "' 2>&1",
	    &ok);
	const std::string dir = tmp.path("mnt");
	mkdir(dir.c_str(), 0755);
	if (!ok || mount(node.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
		*why = "cannot make and mount an ext4 file system on " + node;
		return [] {};
	}
	return [dir] { umount(dir.c_str()); };
}

const InUseCase in_use_cases[] = {
    {"held_exclusively_by_another_program",
	[](const std::string &node, const TempDir &, std::string *why) -> Undo {
		const int fd = open(node.c_str(), O_RDONLY | O_EXCL);
		if (fd < 0)
			*why = std::string("cannot claim ") + node;
		return [fd] { close(fd); };
	}},
    {"held_exclusively_reached_through_a_node_outside_dev",
	[](const std::string &node, const TempDir &, std::string *why) -> Undo {
		const int fd = open(node.c_str(), O_RDONLY | O_EXCL);
		if (fd < 0)
			*why = std::string("cannot claim ") + node;
		return [fd] { close(fd); };
	},
	true},
    {"file_system_mounted_on_the_device",
	[](const std::string &node, const TempDir &tmp, std::string *why) {
		return mount_ext4(node, tmp, why);
	}},
    {"file_system_mounted_on_a_partition",
	[](const std::string &node, const TempDir &tmp, std::string *why) {
		// Added by hand, as not every kernel reads partition tables,
		// and its node made by hand where no devtmpfs or udev does.
		bool ok = false;
		shell("partx --add '" + node + "' 2>&1", &ok);
		const std::string part = node + "p1";
		const bool make_node = ok && !exists(part);
		if (make_node) {
			const std::string name =
			    part.substr(part.rfind('/') + 1);
			shell("mknod '" + part +
				"' b $(tr : ' ' < /sys/class/block/" + name +
				"/dev)",
			    &ok);
		}
		if (!ok) {
			*why = "cannot add the partition of " + node;
			return Undo([] {});
		}
		const Undo unmount = mount_ext4(part, tmp, why);
		return Undo([unmount, make_node, part, node] {
			unmount();
			if (make_node)
				remove(part.c_str());
			// Removed by hand as it was added, and waited for until
			// the kernel no longer lists it.
			shell("partx --delete '" + node + "' 2>&1");
			const std::string sys = "/sys/class/block/" +
			    part.substr(part.rfind('/') + 1);
			wait_until([&] { return !exists(sys); });
		});
	}},
    {"active_swap_on_the_device",
	[](const std::string &node, const TempDir &, std::string *why) -> Undo {
		bool ok = false;
		shell("mkswap '" + node + "' >/dev/null 2>&1", &ok);
		if (!ok || swapon(node.c_str(), 0) != 0) {
			*why = "cannot use " + node + " as swap";
			return [] {};
		}
		return [node] { swapoff(node.c_str()); };
	}},
};

class InUse : public ::testing::TestWithParam<InUseCase> {};

TEST_P(InUse, IsRefusedBeforeAByteIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_loop_devices());
	TempDir tmp;
	write_file(tmp.path("backing"), one_partition_table());
	const std::string image = random_bytes(12 * mib, 5);
	write_file(tmp.path("in.gz"), gzip(image));
	LoopDevice loop(tmp.path("backing"));
	ASSERT_FALSE(loop.node().empty()) << "losetup failed";

	std::string target = loop.node();
	if (GetParam().own_node) {
		struct stat st {};
		ASSERT_EQ(stat(loop.node().c_str(), &st), 0);
		target = tmp.path("card");
		ASSERT_EQ(mknod(target.c_str(), S_IFBLK | 0600, st.st_rdev), 0)
		    << strerror(errno);
	}
	std::string why;
	const Undo undo = GetParam().use(loop.node(), tmp, &why);
	SKIP_UNLESS_EMPTY(why);
	const Outcome r = run_tool(tmp.path("in.gz"), target);
	const std::string device = read_file(loop.node());
	undo();

	expect_refused(r, target);
	EXPECT_EQ(blocks_of_image_on(device, image), 0U);

	// Once the device is free again, it is written. The kernel lets it go
	// as the use ends; a bounded wait says so where it did not.
	if (!wait_until([&] { return claimable(loop.node()); }))
		std::cout << "the device is still claimed 10 s after its use "
			     "ended\n";
	const Outcome again = run_tool(tmp.path("in.gz"), target);
	EXPECT_EQ(again.out, progress(2));
	EXPECT_EQ(again.err, "");
	EXPECT_EQ(again.status, 0);
	EXPECT_TRUE(
	    read_file(loop.node()).compare(0, image.size(), image) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    BlockDevice, InUse, ::testing::ValuesIn(in_use_cases), CaseName());

// The device is claimed for the whole run: while the image is still arriving
// through a pipe, a second run onto the same device is refused, the device
// cannot be mounted or claimed, and the first run still writes every byte. A
// program that merely reads the device keeps it open throughout.
TEST(BlockDevice, IsHeldAgainstEveryOtherUseUntilTheRunEnds)
{
	SKIP_UNLESS_EMPTY(why_no_loop_devices());
	TempDir tmp;
	const std::string old = pattern(device_size, 7);
	const std::string image = random_bytes(25 * mib, 6);
	write_file(tmp.path("backing"), old);
	const std::string member = gzip(image);
	write_file(tmp.path("in.gz"), member);
	write_file(tmp.path("small.gz"), gzip("x"));
	mkdir(tmp.path("mnt").c_str(), 0755);
	LoopDevice loop(tmp.path("backing"));
	ASSERT_FALSE(loop.node().empty()) << "losetup failed";
	const std::string &node = loop.node();
	const int reader = open(node.c_str(), O_RDONLY);
	ASSERT_GE(reader, 0);

	// The first 15 MiB of the member, then the rest once "go" exists: the
	// first chunk is on the device and the run waits for the second.
	Launch first;
	first.program = "bash";
	first.argv = {"bash", "-c",
	    "{ head -c 15728640 \"$1\"; until [ -e \"$2\" ]; do sleep 0.01;"
	    " done; tail -c +15728641 \"$1\"; } |"
	    " exec -a imgspill \"$3\" /dev/stdin \"$4\"",
	    "bash", tmp.path("in.gz"), tmp.path("go"), tool_path(), node};
	bool checked = false;
	Outcome second;
	int claim_errno = 0;
	int mount_errno = 0;
	first.kill_if = [&] {
		char last_of_chunk = 0;
		if (checked ||
		    pread(reader, &last_of_chunk, 1, chunk - 1) != 1 ||
		    last_of_chunk != image[chunk - 1])
			return false;
		checked = true;
		second = run_tool(tmp.path("small.gz"), node);
		const int claim = open(node.c_str(), O_RDONLY | O_EXCL);
		claim_errno = claim < 0 ? errno : 0;
		if (claim >= 0)
			close(claim);
		if (mount(node.c_str(), tmp.path("mnt").c_str(), "ext4",
			MS_RDONLY, nullptr) == 0) {
			umount(tmp.path("mnt").c_str());
		} else {
			mount_errno = errno;
		}
		write_file(tmp.path("go"), "");
		return false;
	};
	const Outcome r = launch(first);

	ASSERT_TRUE(checked) << "the first chunk never reached the device";
	expect_refused(second, node);
	EXPECT_EQ(claim_errno, EBUSY) << strerror(claim_errno);
	EXPECT_EQ(mount_errno, EBUSY) << strerror(mount_errno);
	EXPECT_EQ(r.out, progress(3));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(node) == image + old.substr(image.size()));
	// The claim ends with the run.
	const int claim = open(node.c_str(), O_RDONLY | O_EXCL);
	EXPECT_GE(claim, 0) << strerror(errno);
	if (claim >= 0)
		close(claim);
	close(reader);
}

// A target that does not exist. In /dev it is a card that was not detected,
// by its name or by a link that dangles: refused, and nothing is created.
// Anywhere else it is a new file, also through a link.
struct MissingCase {
	const char *name;
	// The target operand, and what it names once the link is followed.
	std::string (*target)(const TempDir &tmp, const std::string &in_dev);
	bool refused;
};

// Makes path a symbolic link to to, and returns path.
std::string linked(const std::string &to, const std::string &path)
{
	if (symlink(to.c_str(), path.c_str()) != 0)
		throw std::runtime_error(
		    "symlink " + path + ": " + strerror(errno));
	return path;
}

const MissingCase missing_cases[] = {
    {"name_in_dev",
	[](const TempDir &, const std::string &in_dev) { return in_dev; },
	true},
    {"link_into_dev",
	[](const TempDir &tmp, const std::string &in_dev) {
		return linked(in_dev, tmp.path("card"));
	},
	true},
    {"relative_link_to_a_link_into_dev",
	[](const TempDir &tmp, const std::string &in_dev) {
		linked(in_dev, tmp.path("card"));
		mkdir(tmp.path("by-id").c_str(), 0755);
		return linked("../card", tmp.path("by-id/usb-card"));
	},
	true},
    {"new_file",
	[](const TempDir &tmp, const std::string &) { return tmp.path("new"); },
	false},
    {"relative_link_to_a_new_file",
	[](const TempDir &tmp, const std::string &) {
		return linked("new", tmp.path("link"));
	},
	false},
};

class MissingTarget : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingTarget, IsCreatedOnlyOutsideDev)
{
	TempDir tmp;
	const std::string in_dev =
	    "/dev/imgspill-test-missing-" + std::to_string(getpid());
	const std::string image = pattern(mib, 8);
	write_file(tmp.path("in.gz"), gzip(image));
	const std::string target = GetParam().target(tmp, in_dev);
	const Outcome r = run_tool(tmp.path("in.gz"), target);
	const bool made_in_dev = exists(in_dev);
	remove(in_dev.c_str());

	EXPECT_FALSE(made_in_dev) << in_dev << " was created";
	if (GetParam().refused) {
		expect_refused(r, target);
		if (geteuid() != 0)
			std::cout
			    << "not root: /dev cannot be written anyway\n";
		return;
	}
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	ASSERT_TRUE(exists(tmp.path("new")));
	EXPECT_TRUE(read_file(tmp.path("new")) == image);
	struct stat st {};
	stat(tmp.path("new").c_str(), &st);
	EXPECT_EQ(st.st_mode & 07777, 0644U);
}

INSTANTIATE_TEST_SUITE_P(
    Dev, MissingTarget, ::testing::ValuesIn(missing_cases), CaseName());

// With standard input closed, descriptor 0 is the lowest free one, for the
// directory that the check looks into as for anything else: a missing name
// in /dev is refused all the same, and nothing is created there.
TEST(MissingTargetUnderDev, IsRefusedWithStandardInputClosed)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib, 10)));
	const std::string in_dev =
	    "/dev/imgspill-test-stdin-" + std::to_string(getpid());
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), in_dev};
	how.close_stdin = true;
	const Outcome r = launch(how);
	const bool made = exists(in_dev);
	remove(in_dev.c_str());
	EXPECT_FALSE(made) << in_dev << " was created";
	expect_refused(r, in_dev);
}

// What counts is the file system, not the path: /dev/shm is a file system
// of its own under /dev, and a new file there is made as anywhere else.
TEST(MissingTargetUnderDev, IsCreatedOnAFileSystemOfItsOwn)
{
	struct stat dev {};
	struct stat shm {};
	if (stat("/dev", &dev) != 0 || stat("/dev/shm", &shm) != 0 ||
	    shm.st_dev == dev.st_dev || access("/dev/shm", W_OK) != 0)
		GTEST_SKIP() << "/dev/shm is not a writable file system of its "
				"own here; skipped";
	TempDir tmp("/dev/shm");
	write_file(tmp.path("in.gz"), gzip(pattern(mib, 9)));
	const Outcome r = run_tool(tmp.path("in.gz"), tmp.path("image"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("image")) == pattern(mib, 9));
}

// A file that a test makes in /dev, or a directory there, removed when the
// test ends, also when it fails; a directory after what it holds.
class MadeInDev {
public:
	MadeInDev() = default;
	~MadeInDev()
	{
		for (auto path = paths_.rbegin(); path != paths_.rend(); ++path)
			remove(path->c_str());
	}
	MadeInDev(const MadeInDev &) = delete;
	MadeInDev &operator=(const MadeInDev &) = delete;
	// Makes an empty file at path, and returns path.
	std::string file(const std::string &path)
	{
		paths_.push_back(path);
		write_file(path, "");
		return path;
	}
	std::string directory(const std::string &path)
	{
		paths_.push_back(path);
		if (mkdir(path.c_str(), 0755) != 0)
			throw std::runtime_error(
			    "mkdir " + path + ": " + strerror(errno));
		return path;
	}

private:
	std::vector<std::string> paths_;
};

// A regular file that already exists where only devices belong: on the file
// system mounted on /dev, or in /dev itself where /dev is no mount of its own
// (a bare root). A run of dd or cp that missed its card leaves one, and
// writing the image into memory there would seem to succeed. Refused, also
// through a link from outside /dev, and the file stays empty. A file on
// another file system under /dev (/dev/shm), or anywhere else in a bare root,
// is written.
struct ExistingCase {
	const char *name;
	// Where the test's own directory is made: "" for the usual place.
	const char *directory;
	// Makes the file, unless in a bare root, and returns the target.
	std::string (*target)(
	    const TempDir &tmp, MadeInDev &made, const std::string &in_dev);
	bool bare_root;
	bool refused;
};

const ExistingCase existing_cases[] = {
    {"file_in_dev", "",
	[](const TempDir &, MadeInDev &made, const std::string &in_dev) {
		return made.file(in_dev);
	},
	false, true},
    {"link_from_outside_to_a_file_in_dev", "",
	[](const TempDir &tmp, MadeInDev &made, const std::string &in_dev) {
		return linked(made.file(in_dev), tmp.path("card"));
	},
	false, true},
    {"file_in_a_directory_of_dev", "",
	[](const TempDir &, MadeInDev &made, const std::string &in_dev) {
		return made.file(made.directory(in_dev) + "/card");
	},
	false, true},
    {"file_on_dev_shm", "/dev/shm",
	[](const TempDir &tmp, MadeInDev &, const std::string &) {
		write_file(tmp.path("card"), "");
		return tmp.path("card");
	},
	false, false},
    {"file_in_dev_in_a_bare_root", "/var/tmp",
	[](const TempDir &, MadeInDev &, const std::string &in_dev) {
		return in_dev;
	},
	true, true},
    {"file_elsewhere_in_a_bare_root", "/var/tmp",
	[](const TempDir &tmp, MadeInDev &, const std::string &) {
		return tmp.path("card");
	},
	true, false},
};

class ExistingFile : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingFile, IsWrittenOnlyOutsideDev)
{
	const ExistingCase &c = GetParam();
	const std::string place = c.directory;
	struct stat dir {};
	struct stat root {};
	struct stat dev {};
	if (place == "/dev/shm") {
		if (stat("/dev", &dev) != 0 || stat("/dev/shm", &dir) != 0 ||
		    dir.st_dev == dev.st_dev || access("/dev/shm", W_OK) != 0)
			GTEST_SKIP()
			    << "/dev/shm is not a writable file system "
			       "of its own here; skipped";
	} else if (geteuid() != 0) {
		GTEST_SKIP()
		    << "making a file in /dev, or unmounting /dev in a "
		       "mount namespace of its own, needs root; skipped";
	}
	// A mount namespace holds every mount there is while it lives: it is
	// made under the device lock, so that no other test's mount is there.
	std::optional<DeviceLock> lock;
	if (c.bare_root) {
		lock.emplace();
		bool ok = false;
		shell("unshare --mount --propagation private sh -c "
		      "'umount -l /dev && ! mountpoint -q /dev' 2>&1",
		    &ok);
		if (!ok)
			GTEST_SKIP() << "cannot unmount /dev in a mount "
					"namespace of its own; skipped";
	}
	TempDir tmp(place);
	// In a bare root the file elsewhere is on the root's file system, as
	// /dev is there.
	if (c.bare_root &&
	    (stat(tmp.dir().c_str(), &dir) != 0 || stat("/", &root) != 0 ||
		dir.st_dev != root.st_dev))
		GTEST_SKIP() << "/var/tmp is not on the root's file system; "
				"skipped";
	const std::string image = pattern(mib, 11);
	write_file(tmp.path("in.gz"), gzip(image));
	const std::string in_dev =
	    "/dev/imgspill-test-existing-" + std::to_string(getpid());
	MadeInDev made;
	const std::string target = c.target(tmp, made, in_dev);
	Outcome r;
	if (c.bare_root) {
		// The file is made, written and removed again in the bare
		// root, where /dev is a directory of /; a run that wrote into
		// it says so on standard error.
		Launch how;
		how.program = "unshare";
		how.argv = {"unshare", "--mount", "--propagation", "private",
		    "sh", "-c",
		    "umount -l /dev || exit 99; trap 'rm -f \"$4\"' EXIT;"
		    " : > \"$3\" || exit 98; \"$1\" \"$2\" \"$3\"; status=$?;"
		    " [ ! -s \"$4\" ] || echo \"$4 was written\" >&2;"
		    " exit $status",
		    "sh", tool_path(), tmp.path("in.gz"), target, in_dev};
		r = launch(how);
	} else {
		r = run_tool(tmp.path("in.gz"), target);
	}
	if (c.refused) {
		expect_refused(r, target);
		if (!c.bare_root) {
			EXPECT_EQ(read_file(target), "");
		}
		return;
	}
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(target) == image);
}

INSTANTIATE_TEST_SUITE_P(
    Dev, ExistingFile, ::testing::ValuesIn(existing_cases), CaseName());

// Swapped operands: a target that is an existing regular file beginning
// with the magic of a form the tool decodes holds a compressed image, which
// writing would destroy. It is refused, also through a symbolic link, and
// left byte for byte as it was. Anything else stays writable: a raw image,
// an empty file, a new file, a file that begins with only part of a magic,
// and a file that the user running cannot read, which cannot be judged.
struct SwappedCase {
	const char *name;
	// Writes the target's first contents on standard output, from "$1", a
	// file of raw bytes; nullptr: there is no target yet.
	const char *make;
	bool through_link;
	// The target's mode is 0222, and the tool runs as a user who cannot
	// read it.
	bool unreadable;
	bool refused;
};

const SwappedCase swapped_cases[] = {
    {"gzip", "gzip -c \"$1\"", false, false, true},
    {"xz", "xz -c \"$1\"", false, false, true},
    {"xz_through_a_symbolic_link", "xz -c \"$1\"", true, false, true},
    {"zstd", "zstd -q -c \"$1\"", false, false, true},
    // A skippable frame of 4 bytes, then a frame.
    {"zstd_after_a_skippable_frame",
	"printf '\\120\\052\\115\\030\\004\\000\\000\\000skip';"
	" zstd -q -c \"$1\"",
	false, false, true},
    {"bzip2", "bzip2 -c \"$1\"", false, false, true},
    {"raw_image", "cat \"$1\"", false, false, false},
    {"empty_file", ":", false, false, false},
    {"new_file", nullptr, false, false, false},
    {"first_byte_of_the_gzip_magic_alone", "printf '\\037'", false, false,
	false},
    {"half_the_xz_magic", "printf '\\3757z'; cat \"$1\"", false, false, false},
    {"bzip2_header_without_a_block", "printf BZh9; cat \"$1\"", false, false,
	false},
    {"gzip_that_the_user_cannot_read", "gzip -c \"$1\"", false, true, false},
};

class SwappedOperands : public ::testing::TestWithParam<SwappedCase> {};

TEST_P(SwappedOperands, ACompressedImageAsTheTargetIsRefused)
{
	const SwappedCase &c = GetParam();
	TempDir tmp;
	const std::string image = pattern(mib, 13);
	write_file(tmp.path("in.gz"), gzip(image));
	write_file(tmp.path("raw"), pattern(256 * 1024, 12));
	const std::string file = tmp.path("target");
	if (c.make != nullptr) {
		const std::string encoder =
		    std::string(c.make).substr(0, strcspn(c.make, " ;"));
		bool ok = false;
		shell("command -v " + encoder, &ok);
		SKIP_UNLESS_EMPTY(ok ? "" : encoder + " is not installed");
		shell("set -- '" + tmp.path("raw") + "'; { " + c.make +
			"; } > '" + file + "'",
		    &ok);
		ASSERT_TRUE(ok) << c.make;
	}
	const std::string before = c.make != nullptr ? read_file(file) : "";
	const std::string target =
	    c.through_link ? linked("target", tmp.path("link")) : file;

	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), target};
	if (c.unreadable) {
		ASSERT_EQ(chmod(file.c_str(), 0222), 0) << strerror(errno);
		// Root reads any file: another user runs a copy of the tool
		// from the test's own directory, which every user may enter.
		if (geteuid() == 0) {
			how.uid = 65534;
			how.program = tmp.path("imgspill");
			write_file(how.program, read_file(tool_path()));
			chmod(how.program.c_str(), 0755);
		}
	}
	const Outcome r = launch(how);
	if (c.unreadable)
		chmod(file.c_str(), 0644);
	if (c.refused) {
		expect_refused(r, target);
		EXPECT_TRUE(read_file(file) == before);
		return;
	}
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	// What the target held is shorter than the image.
	EXPECT_TRUE(read_file(file) == image);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SwappedOperands, ::testing::ValuesIn(swapped_cases), CaseName());

// The slip itself: `imgspill card.img image.img.xz`, the image last. The
// raw file is not read as the image it would overwrite, and the xz image
// stays as it was.
TEST(SwappedOperands, TheUsersSlipLeavesTheXzImageAsItWas)
{
	bool ok = false;
	shell("command -v xz", &ok);
	SKIP_UNLESS_EMPTY(ok ? "" : "xz is not installed");
	TempDir tmp;
	write_file(tmp.path("card.img"), pattern(3 * mib, 14));
	shell("xz -c '" + tmp.path("card.img") + "' > '" +
		tmp.path("image.img.xz") + "'",
	    &ok);
	ASSERT_TRUE(ok);
	const std::string image = read_file(tmp.path("image.img.xz"));
	Launch how;
	how.cwd = tmp.dir();
	how.argv = {"imgspill", "card.img", "image.img.xz"};
	const Outcome r = launch(how);
	expect_refused(r, "image.img.xz");
	EXPECT_TRUE(read_file(tmp.path("image.img.xz")) == image);
	EXPECT_TRUE(read_file(tmp.path("card.img")) == pattern(3 * mib, 14));
}

// Every device stays writable, whatever it holds: a card whose first bytes
// are an xz image (written there as a file would be) is written.
TEST(SwappedOperands, ABlockDeviceHoldingAnXzImageIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_loop_devices());
	bool ok = false;
	shell("command -v xz", &ok);
	SKIP_UNLESS_EMPTY(ok ? "" : "xz is not installed");
	TempDir tmp;
	write_file(tmp.path("raw"), pattern(mib, 15));
	shell("xz -c '" + tmp.path("raw") + "' > '" + tmp.path("raw.xz") + "'",
	    &ok);
	ASSERT_TRUE(ok);
	// The xz image, then old bytes to the device's end.
	const std::string xz = read_file(tmp.path("raw.xz"));
	std::string old = pattern(4 * mib, 16);
	old.replace(0, xz.size(), xz);
	write_file(tmp.path("backing"), old);
	const std::string image = pattern(2 * mib, 17);
	write_file(tmp.path("in.gz"), gzip(image));
	LoopDevice loop(tmp.path("backing"));
	ASSERT_FALSE(loop.node().empty()) << "losetup failed";
	const Outcome r = run_tool(tmp.path("in.gz"), loop.node());
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(loop.node()) == image + old.substr(image.size()));
}

}  // namespace
