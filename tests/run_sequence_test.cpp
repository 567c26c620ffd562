// The run as a whole: operands, opening both ends, closing them, and the
// message and exit status of each way a run can end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "gz.h"
#include "harness.h"
#include "loop_device.h"

namespace {

using named_case::operator<<;

const std::string usage =
    "Error: Usage: imgspill [.gz file] [where to overwrite]\n";

struct UsageCase {
	const char *name;
	std::vector<std::string> operands;
};

class WrongOperandCount : public ::testing::TestWithParam<UsageCase> {};

TEST_P(WrongOperandCount, PrintsUsageAndCreatesNothing)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("data"));
	Launch how;
	how.argv = {"imgspill"};
	for (const auto &op : GetParam().operands)
		how.argv.push_back(op.empty() ? op : tmp.path(op));
	Outcome r = launch(how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, usage);
	EXPECT_EQ(r.status, 2);
	EXPECT_FALSE(exists(tmp.path("target")));
	EXPECT_FALSE(exists(tmp.path("extra")));
}

INSTANTIATE_TEST_SUITE_P(Operands, WrongOperandCount,
    ::testing::Values(UsageCase{"none", {}}, UsageCase{"one", {"in.gz"}},
	UsageCase{"three", {"in.gz", "target", "extra"}},
	UsageCase{"four", {"in.gz", "target", "extra", "extra"}}),
    CaseName());

TEST(TargetOpen, FailsForPathsThatCannotBeWritten)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("data"));
	write_file(tmp.path("readonly"), "keep");
	chmod(tmp.path("readonly").c_str(), 0444);
	mkdir(tmp.path("dir").c_str(), 0755);
	Launch how;
	// Root may write anything; a file it may not write needs another user,
	// who may not reach the build tree (a checkout under /root, say), so
	// that user runs a copy of the tool from the test's own directory.
	if (geteuid() == 0) {
		how.uid = 65534;
		how.program = tmp.path("imgspill");
		write_file(how.program, read_file(tool_path()));
		chmod(how.program.c_str(), 0755);
	}
	for (const char *target : {"missing/target", "dir", "readonly"}) {
		SCOPED_TRACE(target);
		how.argv = {"imgspill", tmp.path("in.gz"), tmp.path(target)};
		Outcome r = launch(how);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    "Error: can't open \"" + tmp.path(target) +
			"\" for writing.\n");
		EXPECT_EQ(r.status, 252);
	}
	EXPECT_EQ(read_file(tmp.path("readonly")), "keep");
}

TEST(TargetOpen, ComesBeforeTheInputOpen)
{
	TempDir tmp;
	Outcome r = run_tool(tmp.path("missing.gz"), tmp.path("no/target"));
	EXPECT_EQ(r.err,
	    "Error: can't open \"" + tmp.path("no/target") +
		"\" for writing.\n");
	EXPECT_EQ(r.status, 252);
}

// A missing target reached through symbolic links is looked for where the
// kernel would create it: a relative link is read from the directory that
// holds it, whatever the working directory, and a chain of links is followed
// as far as the kernel follows it (40 links). A target that would be made in
// /dev is refused; one made anywhere else is created.
TEST(TargetOpen, LinksToAMissingTargetAreFollowedAsTheKernelFollowsThem)
{
	TempDir tmp;
	const std::string image = pattern(mib, 3);
	write_file(tmp.path("in.gz"), gzip(image));
	const std::string in_dev =
	    "/dev/imgspill-test-chain-" + std::to_string(getpid());

	// From /dev as the working directory, a link to "new" names a new
	// file beside the link.
	ASSERT_EQ(symlink("new", tmp.path("link").c_str()), 0);
	Launch how;
	how.cwd = "/dev";
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("link")};
	Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(
	    exists(tmp.path("new")) && read_file(tmp.path("new")) == image);
	EXPECT_FALSE(exists("/dev/new"));

	// A bare name, from /dev as the working directory, would be made in
	// /dev.
	how.argv = {"imgspill", tmp.path("in.gz"), in_dev.substr(5)};
	r = launch(how);
	bool made_in_dev = exists(in_dev);
	remove(in_dev.c_str());
	EXPECT_FALSE(made_in_dev) << in_dev << " was created";
	EXPECT_EQ(r.err,
	    "Error: can't open \"" + in_dev.substr(5) + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);

	// A relative link too long to be spelled out with its directory in
	// one path, which the kernel still follows, one component at a time:
	// up to /, through /dev and back to a new file beside the link.
	const std::string back = "../" + tmp.dir().substr(1) + "/far";
	std::string up;
	for (char c : tmp.dir())
		if (c == '/')
			up += "../";
	// As long as a link can be: PATH_MAX - 1 bytes, or one less.
	std::string padded;
	while ((up + "dev/" + padded + back).size() < PATH_MAX - 2)
		padded += "./";
	ASSERT_EQ(symlink((up + "dev/" + padded + back).c_str(),
		      tmp.path("long").c_str()),
	    0);
	r = run_tool(tmp.path("in.gz"), tmp.path("long"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(
	    exists(tmp.path("far")) && read_file(tmp.path("far")) == image);
	// The same length, ending in /dev.
	const std::string into_dev = in_dev.substr(5);
	padded.clear();
	while ((up + "dev/" + padded + into_dev).size() < PATH_MAX - 2)
		padded += "./";
	ASSERT_EQ(symlink((up + "dev/" + padded + into_dev).c_str(),
		      tmp.path("long_into_dev").c_str()),
	    0);
	r = run_tool(tmp.path("in.gz"), tmp.path("long_into_dev"));
	made_in_dev = exists(in_dev);
	remove(in_dev.c_str());
	EXPECT_FALSE(made_in_dev) << in_dev << " was created";
	EXPECT_EQ(r.err,
	    "Error: can't open \"" + tmp.path("long_into_dev") +
		"\" for writing.\n");
	EXPECT_EQ(r.status, 252);

	// 40 links, the last into /dev.
	const int links = 40;
	for (int i = 0; i < links; i++) {
		const std::string to =
		    i + 1 < links ? "chain" + std::to_string(i + 1) : in_dev;
		ASSERT_EQ(symlink(to.c_str(),
			      tmp.path("chain" + std::to_string(i)).c_str()),
		    0);
	}
	r = run_tool(tmp.path("in.gz"), tmp.path("chain0"));
	made_in_dev = exists(in_dev);
	remove(in_dev.c_str());
	EXPECT_FALSE(made_in_dev) << in_dev << " was created";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	    "Error: can't open \"" + tmp.path("chain0") + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);
}

// Not only /dev itself: a new name in any directory of /dev's file system
// is refused (a directory that this test makes there, as root).
TEST(TargetOpen, ANewNameInADirectoryOfDevIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP()
		    << "making a directory in /dev needs root; skipped";
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib, 3)));
	const std::string dir =
	    "/dev/imgspill-test-dir-" + std::to_string(getpid());
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
	const std::string target = dir + "/card";
	const Outcome r = run_tool(tmp.path("in.gz"), target);
	const bool made = exists(target);
	remove(target.c_str());
	rmdir(dir.c_str());
	EXPECT_FALSE(made) << target << " was created";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Error: can't open \"" + target + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);
}

// A root where /dev is a plain directory, not a file system of its own (a
// chroot without /dev mounted): a new name in /dev itself is refused, and a
// new file anywhere else on the same file system is created. The test runs
// the tool in a mount namespace of its own with /dev unmounted there.
TEST(TargetOpen, WithoutADevMountANewNameInDevIsStillRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP()
		    << "unmounting /dev, in a mount namespace of its own, "
		       "needs root; skipped";
	// Each namespace holds every mount there is while it lives.
	const DeviceLock lock;
	bool ok = false;
	shell("unshare --mount --propagation private sh -c "
	      "'umount -l /dev && ! mountpoint -q /dev' 2>&1",
	    &ok);
	if (!ok)
		GTEST_SKIP()
		    << "cannot unmount /dev in a mount namespace of its "
		       "own; skipped";
	// The new file goes on the root's file system, as /dev is there.
	TempDir tmp("/var/tmp");
	struct stat dir {};
	struct stat root {};
	if (stat(tmp.dir().c_str(), &dir) != 0 || stat("/", &root) != 0 ||
	    dir.st_dev != root.st_dev)
		GTEST_SKIP() << "/var/tmp is not on the root's file system; "
				"skipped";
	const std::string image = pattern(mib, 4);
	write_file(tmp.path("in.gz"), gzip(image));
	const std::string name =
	    "imgspill-test-bare-" + std::to_string(getpid());
	// What the run leaves in the bare /dev: the tool's status, and
	// whether the name exists there.
	const std::string in_dev = "/dev/" + name;
	for (const std::string &target : {in_dev, tmp.path("new")}) {
		Launch how;
		how.program = "unshare";
		how.argv = {"unshare", "--mount", "--propagation", "private",
		    "sh", "-c",
		    "umount -l /dev && \"$1\" \"$2\" \"$3\"; status=$?;"
		    " rm \"$4\" 2>/dev/null && echo made; exit $status",
		    "sh", tool_path(), tmp.path("in.gz"), target, in_dev};
		const Outcome r = launch(how);
		if (target == in_dev) {
			EXPECT_EQ(r.out, "") << "made: the name was created";
			EXPECT_EQ(r.err,
			    "Error: can't open \"" + in_dev +
				"\" for writing.\n");
			EXPECT_EQ(r.status, 252);
		} else {
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(read_file(target) == image);
		}
	}
}

// Why a bare root (a chroot holding the tool and the libraries the loader
// names for it, nothing else) cannot be made here, or "".
static std::string why_no_bare_root()
{
	if (geteuid() != 0)
		return "chroot needs root; skipped";
	if (*emulator != '\0')
		return std::string("the tool runs under ") + emulator +
		    ", which a bare root does not hold; skipped";
	if (tool_is_sanitized)
		return "the sanitizers' runtime needs /proc, which a bare root "
		       "does not have; skipped";
	return "";
}

// Makes that root in dir, with the tool at /imgspill.
static bool make_bare_root(const std::string &dir)
{
	bool ok = false;
	shell("mkdir -p '" + dir + "' && cp '" + tool_path() + "' '" + dir +
		"/imgspill' && for lib in $(ldd '" + tool_path() +
		"' | grep -o '/[^ ]*'); do cp --parents \"$lib\" '" + dir +
		"' || exit 1; done",
	    &ok);
	return ok;
}

static Outcome run_in_root(const std::string &root, const char *input)
{
	Launch how;
	how.program = "chroot";
	how.argv = {"chroot", root, "/imgspill", input, "/new"};
	return launch(how);
}

// A root without /dev at all: there is nothing to guard, and a new file is
// created as anywhere else.
TEST(TargetOpen, WithoutADevAtAllANewFileIsCreated)
{
	SKIP_UNLESS_EMPTY(why_no_bare_root());
	TempDir tmp;
	const std::string image = pattern(mib, 5);
	ASSERT_TRUE(make_bare_root(tmp.path("root")))
	    << "cannot copy the tool into a bare root";
	write_file(tmp.path("root/in.gz"), gzip(image));
	const Outcome r = run_in_root(tmp.path("root"), "/in.gz");
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(exists(tmp.path("root/new")) &&
	    read_file(tmp.path("root/new")) == image);
}

// libarchive is loaded only for an archive. Where it is not installed (the
// bare root holds only what the loader names for the tool), a gzip image is
// written as anywhere, and an archive is refused, naming the library and
// its package, before anything is written: a raw zip before the
// descriptor line, a tar found inside a gzip stream after it.
TEST(ArchiveLibrary, MissingOnlyRefusesArchivesNamingItsPackage)
{
	if (tool_is_static)
		GTEST_SKIP() << "the static tool links libarchive; skipped";
	SKIP_UNLESS_EMPTY(why_no_bare_root());
	TempDir tmp;
	const std::string root = tmp.path("root");
	ASSERT_TRUE(make_bare_root(root))
	    << "cannot copy the tool into a bare root";
	const std::string image = pattern(mib, 7);
	write_file(tmp.path("disk.img"), image);
	bool ok = false;
	shell("cd '" + tmp.path("") +
		"' && zip -q root/in.zip disk.img && "
		"tar -cf - disk.img | gzip > root/in.tar.gz",
	    &ok);
	ASSERT_TRUE(ok) << "zip or tar failed";
	write_file(root + "/in.gz", gzip(image));

	Outcome r = run_in_root(root, "/in.gz");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(root + "/new"), image);

	const std::string lacking = std::string(", which is read through ") +
	    IMGSPILL_ARCHIVE_SONAME +
	    ", and that cannot be loaded: " + IMGSPILL_ARCHIVE_SONAME +
	    ": cannot open shared object file: No such file or directory. It "
	    "comes in the package " IMGSPILL_ARCHIVE_PACKAGE ".\n";
	struct {
		const char *input, *form, *out;
	} const cases[] = {
	    {"/in.zip", "zip", ""}, {"/in.tar.gz", "tar", "Writing to 3\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		unlink((root + "/new").c_str());
		r = run_in_root(root, c.input);
		EXPECT_EQ(r.err,
		    std::string("Error: \"") + c.input + "\" is a " + c.form +
			" archive" + lacking);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.status, 251);
		EXPECT_EQ(read_file(root + "/new"), "");
	}
}

// A compressed image needs no more address space than the tool and its
// decoders take: libarchive and what it brings (libxml2 and ICU's data
// among them) are not mapped.
TEST(ArchiveLibrary, AGzipImageIsWrittenUnderATightMemoryLimit)
{
	SKIP_UNLESS_EMPTY(why_no_address_limit());
	TempDir tmp;
	const std::string image = pattern(3 * mib, 3);
	write_file(tmp.path("in.gz"), gzip(image));
	Launch how;
	how.program = "/bin/sh";
	how.argv = {"sh", "-c", "ulimit -v 32768 && exec \"$0\" \"$@\"",
	    tool_path(), tmp.path("in.gz"), tmp.path("target")};
	const Outcome r = launch(how);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp.path("target")), image);
}

// A target that lands on a closed standard stream's descriptor is refused:
// output meant for that stream would otherwise be written into the image.
struct ClosedStreamCase {
	const char *name;
	bool stdin_closed, stdout_closed, stderr_closed;
	bool message_seen;
};

class ClosedStandardStream : public ::testing::TestWithParam<ClosedStreamCase> {
};

TEST_P(ClosedStandardStream, TargetIsRefusedAndLeftAsItWas)
{
	const auto &c = GetParam();
	TempDir tmp;
	write_file(tmp.path("new.gz"), gzip(pattern(mib)));
	write_file(tmp.path("bad.gz"), gzip_broken_after(pattern(mib)));
	const std::string old = random_bytes(3 * mib, 9);
	write_file(tmp.path("existing"), old);

	Launch how;
	how.close_stdin = c.stdin_closed;
	how.close_stdout = c.stdout_closed;
	how.close_stderr = c.stderr_closed;
	const std::string refused =
	    "Error: can't open \"" + tmp.path("created") + "\" for writing.\n";

	how.argv = {"imgspill", tmp.path("new.gz"), tmp.path("created")};
	Outcome r = launch(how);
	EXPECT_EQ(r.status, 252);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.message_seen ? refused : "");
	// The open itself succeeded, so a missing target has been created.
	EXPECT_EQ(read_file(tmp.path("created")), "");

	// A read failure would print its report into a target on descriptor 2.
	how.argv = {"imgspill", tmp.path("bad.gz"), tmp.path("existing")};
	r = launch(how);
	EXPECT_EQ(r.status, 252);
	EXPECT_TRUE(read_file(tmp.path("existing")) == old);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStandardStream,
    ::testing::Values(ClosedStreamCase{"stdin", true, false, false, true},
	ClosedStreamCase{"stdout", false, true, false, true},
	ClosedStreamCase{"stderr", false, false, true, false},
	ClosedStreamCase{"stdin_and_stdout", true, true, false, true}),
    CaseName());

// A character device on a closed stream's descriptor is refused as well,
// although the same-file check lets a character device be shared: nothing
// may take a standard stream's descriptor.
TEST(ClosedStandardStreams, ACharacterDeviceTargetIsRefusedToo)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib)));
	const std::string refused =
	    "Error: can't open \"/dev/null\" for writing.\n";
	for (int fd : {0, 1, 2}) {
		SCOPED_TRACE(fd);
		Launch how;
		how.argv = {"imgspill", tmp.path("in.gz"), "/dev/null"};
		how.close_stdin = fd == 0;
		how.close_stdout = fd == 1;
		how.close_stderr = fd == 2;
		Outcome r = launch(how);
		EXPECT_EQ(r.status, 252);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, fd == 2 ? "" : refused);
	}
}

// A target that is the input itself, or the file or pipe behind standard
// output or error, is refused once it is open, before anything is read or
// written: the image would be overwritten while it is decoded (and the run
// would go on decoding what it wrote, until the disk is full), or the
// progress lines would land in the image. A character device holds no image
// and may be shared; a copy of the image is a target like any other. The
// image is raw: a target that begins as a compressed image is refused for
// that alone, and only the check of the file itself must refuse these.
struct SameFileCase {
	const char *name;
	const char *target;  // in the test's directory unless it starts with /
	const char *stdout_file;  // "" for the pipe the test reads
	const char *stderr_file;  // "" for the pipe the test reads
	bool terminal;  // both streams on one terminal
	int status;
	bool message_seen;  // when refused
};

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, AsTheInputOrAStandardStreamIsRefused)
{
	const auto &c = GetParam();
	TempDir tmp;
	const auto in_dir = [&](const char *name) {
		return *name == '/' || *name == '\0' ? std::string(name)
						     : tmp.path(name);
	};
	// No newline in the image: a terminal would turn it into two bytes.
	const std::string image(100000, 'x');
	const std::string &input = image;
	write_file(tmp.path("in.img"), input);
	ASSERT_EQ(
	    link(tmp.path("in.img").c_str(), tmp.path("hard").c_str()), 0);
	ASSERT_EQ(symlink("in.img", tmp.path("sym").c_str()), 0);
	write_file(tmp.path("copy.img"), input);
	write_file(tmp.path("out"), "earlier output\n");
	write_file(tmp.path("err"), "earlier messages\n");

	Launch how;
	how.argv = {"imgspill", tmp.path("in.img"), in_dir(c.target)};
	how.stdout_path = in_dir(c.stdout_file);
	how.stderr_path = in_dir(c.stderr_file);
	how.terminal_output = c.terminal;
	Outcome r = launch(how);
	EXPECT_EQ(r.status, c.status);
	if (c.status != 0) {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    c.message_seen ? "Error: can't open \"" + in_dir(c.target) +
			    "\" for writing.\n"
				   : "");
		EXPECT_TRUE(read_file(tmp.path("copy.img")) == input);
	} else if (c.terminal) {
		// The image comes out between the first two lines.
		std::string want = progress(1, terminal_line_end);
		want.insert(progress(0, terminal_line_end).size(), image);
		EXPECT_EQ(r.out, want);
	} else {
		EXPECT_EQ(r.out, *c.stdout_file == '\0' ? progress(1) : "");
		EXPECT_EQ(r.err, "");
	}
	if (c.status == 0 && *c.target != '/') {
		EXPECT_TRUE(read_file(in_dir(c.target)) == image);
	}
	EXPECT_TRUE(read_file(tmp.path("in.img")) == input);
	EXPECT_EQ(read_file(tmp.path("out")), "earlier output\n");
	EXPECT_EQ(read_file(tmp.path("err")), "earlier messages\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, SameFile,
    ::testing::Values(
	SameFileCase{"input_named_twice", "in.img", "", "", false, 252, true},
	SameFileCase{
	    "input_through_a_hard_link", "hard", "", "", false, 252, true},
	SameFileCase{
	    "input_through_a_symbolic_link", "sym", "", "", false, 252, true},
	SameFileCase{
	    "file_of_standard_output", "out", "out", "", false, 252, true},
	// The message would be written into the refused file itself.
	SameFileCase{
	    "file_of_standard_error", "err", "", "err", false, 252, false},
	SameFileCase{
	    "file_of_both_streams", "out", "out", "out", false, 252, false},
	SameFileCase{
	    "pipe_of_standard_output", "/dev/stdout", "", "", false, 252, true},
	SameFileCase{
	    "pipe_of_standard_error", "/dev/stderr", "", "", false, 252, false},
	SameFileCase{"copy_of_the_input", "copy.img", "", "", false, 0, false},
	SameFileCase{"null_device_also_on_standard_output", "/dev/null",
	    "/dev/null", "", false, 0, false},
	SameFileCase{
	    "terminal_of_both_streams", "/dev/stdout", "", "", true, 0, false}),
    CaseName());

// Two files on two file systems may have the same inode number: the first
// file on each of two fresh tmpfs mounts usually does. They are two files,
// and neither is refused as the other, whichever is the input. The mounts
// are made in a mount namespace of this test's own, so that they go with it
// even if it is killed.
TEST(TwoFileSystems, SameInodeNumberIsAnotherFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting two tmpfs file systems needs root; "
				"skipped";
	// The namespace holds every mount there is when it is made.
	const DeviceLock lock;
	ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
	// Where / is no mount point (in a chroot), the mounts cannot be kept
	// from the rest of the system.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		if (errno == EINVAL)
			GTEST_SKIP()
			    << "/ is not a mount point here (a chroot?), "
			       "so the test's mounts cannot be kept "
			       "private; skipped";
		FAIL() << strerror(errno);
	}
	TempDir tmp;
	const std::string image = pattern(mib, 4);
	const std::string input = gzip(image);
	const std::string first[] = {tmp.path("a/first"), tmp.path("b/first")};
	for (const char *dir : {"a", "b"}) {
		ASSERT_EQ(mkdir(tmp.path(dir).c_str(), 0755), 0);
		ASSERT_EQ(mount("tmpfs", tmp.path(dir).c_str(), "tmpfs", 0,
			      "size=8m"),
		    0)
		    << "mount tmpfs: " << strerror(errno);
	}
	for (const std::string &path : first)
		write_file(path, input);
	struct stat a;
	struct stat b;
	ASSERT_EQ(stat(first[0].c_str(), &a), 0);
	ASSERT_EQ(stat(first[1].c_str(), &b), 0);
	// The kernel numbers the inodes; the test holds either way.
	std::cout << "inode numbers: " << a.st_ino << " and " << b.st_ino
		  << (a.st_ino == b.st_ino ? ", the same" : ", not the same")
		  << "\n";
	// The target holds a raw image before each run: one that begins as a
	// compressed image is refused for that alone.
	const std::string old = pattern(mib / 2, 5);
	for (int from : {0, 1}) {
		SCOPED_TRACE(first[from]);
		write_file(first[from], input);
		write_file(first[1 - from], old);
		Outcome r = run_tool(first[from], first[1 - from]);
		EXPECT_EQ(r.out, progress(1));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(read_file(first[1 - from]) == image);
	}
	for (const char *dir : {"a", "b"})
		umount(tmp.path(dir).c_str());
}

TEST(InputOpen, MissingInputLeavesTheTargetCreatedEmpty)
{
	TempDir tmp;
	Launch how;
	how.argv = {"./flash-it", tmp.path("missing.gz"), tmp.path("target")};
	Outcome r = launch(how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(
	    r.err, "./flash-it: can't gzopen " + tmp.path("missing.gz") + "\n");
	EXPECT_EQ(r.status, 253);
	EXPECT_TRUE(exists(tmp.path("target")));
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

TEST(InputOpen, MissingInputLeavesAnExistingTargetUntouched)
{
	TempDir tmp;
	write_file(tmp.path("target"), "old contents");
	Outcome r = run_tool(tmp.path("missing.gz"), tmp.path("target"));
	EXPECT_EQ(r.status, 253);
	EXPECT_EQ(read_file(tmp.path("target")), "old contents");
}

TEST(Operands, ThatLookLikeOptionsAreOnlyPaths)
{
	TempDir tmp;
	Launch how;
	how.cwd = tmp.dir();
	how.argv = {"imgspill", "-h", "--"};
	Outcome r = launch(how);
	EXPECT_EQ(r.err, "imgspill: can't gzopen -h\n");
	EXPECT_EQ(r.status, 253);
	EXPECT_TRUE(exists(tmp.path("--")));

	write_file(tmp.path("--help"), gzip("options are paths"));
	how.argv = {"imgspill", "--help", "-o"};
	r = launch(how);
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp.path("-o")), "options are paths");
}

TEST(Success, PrintsTheDescriptorAndOneLinePerChunkAndNothingElse)
{
	TempDir tmp;
	const std::string image = pattern(25 * mib);
	write_file(tmp.path("in.gz"), gzip(image));
	Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	// Spelled out here, and through progress() everywhere else.
	EXPECT_EQ(r.out, "Writing to 3\n10 MB\n20 MB\n30 MB\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

TEST(Success, CreatedTargetGetsMode0666LessTheUmask)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("x"));
	const std::pair<mode_t, mode_t> cases[] = {
	    {022, 0644}, {0, 0666}, {077, 0600}, {0222, 0444}};
	for (auto [mask, mode] : cases) {
		SCOPED_TRACE(mask);
		const std::string target = tmp.path("t" + std::to_string(mask));
		Launch how;
		how.umask_value = mask;
		how.argv = {"imgspill", tmp.path("in.gz"), target};
		EXPECT_EQ(launch(how).status, 0);
		struct stat st;
		ASSERT_EQ(stat(target.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, mode);
	}
}

TEST(Success, ExistingTargetKeepsItsMode)
{
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("x"));
	write_file(tmp.path("target"), "");
	chmod(tmp.path("target").c_str(), 0600);
	EXPECT_EQ(run_tool(tmp.path("in.gz"), tmp.path("target")).status, 0);
	struct stat st;
	ASSERT_EQ(stat(tmp.path("target").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Linux releases the descriptor even when close reports an error, so the
// preloaded close does too.
struct CloseFailure {
	const char *name;
	int fd;
	const char *message;
	int status;
};

class FailingClose : public ::testing::TestWithParam<CloseFailure> {};

TEST_P(FailingClose, IsReportedAfterTheWholeStreamIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its close() fail"));
	const auto &c = GetParam();
	TempDir tmp;
	const std::string image = pattern(25 * mib, 3);
	write_file(tmp.path("in.gz"), gzip(image));
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("target")};
	how.env = preloading(fail_close_lib_path(),
	    {"IMGSPILL_TEST_FAIL_CLOSE=" + std::to_string(c.fd)});
	Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(3));
	EXPECT_EQ(r.err, c.message);
	EXPECT_EQ(r.status, c.status);
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FailingClose,
    ::testing::Values(CloseFailure{"target", 3, "failed fclose", 253},
	CloseFailure{"input", 4, "failed gzclose", 247}),
    CaseName());

// fstat fails (a preloaded fstat, with EIO): on the opened target the tool
// cannot tell what the target is, so it refuses it; on standard error, where
// the target is standard output's file, the tool says so on standard error,
// which is not the target.
struct FstatFailure {
	const char *name;
	int fd;
	bool target_is_stdout_file;
};

class FailingFstat : public ::testing::TestWithParam<FstatFailure> {};

TEST_P(FailingFstat, RefusesTheTargetBeforeAnythingIsWritten)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its fstat() fail"));
	const auto &c = GetParam();
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib)));
	write_file(tmp.path("out"), "earlier output\n");
	const std::string target =
	    tmp.path(c.target_is_stdout_file ? "out" : "target");
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), target};
	if (c.target_is_stdout_file)
		how.stdout_path = target;
	how.env = preloading(fail_close_lib_path(),
	    {"IMGSPILL_TEST_FAIL_FSTAT=" + std::to_string(c.fd)});
	Outcome r = launch(how);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Error: can't open \"" + target + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);
	EXPECT_EQ(read_file(target),
	    c.target_is_stdout_file ? "earlier output\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FailingFstat,
    ::testing::Values(FstatFailure{"target", 3, false},
	FstatFailure{"standard_error_while_the_target_is_standard_outputs_file",
	    2, true}),
    CaseName());

TEST(BrokenPipe, EndsTheRunByTheSignalOnceTheImageIsWritten)
{
	TempDir tmp;
	const std::string image = pattern(11 * mib);
	write_file(tmp.path("in.gz"), gzip(image));
	Launch how;
	how.argv = {"imgspill", tmp.path("in.gz"), tmp.path("target")};
	how.stdout_reader_gone = true;
	Outcome r = launch(how);
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

// Into a pipe, standard output is fully buffered, in a buffer of the pipe's
// st_blksize (glibc takes at most BUFSIZ), and the buffer goes out only when
// a line no longer fits in it. So with the reader gone a long image is cut
// off in the middle: the signal comes at the chunk whose progress line
// overflows the buffer, that chunk written and synced, and nothing after it.
// The input never ends (/dev/zero, passed through unchanged), and the target
// is a pipe that this test drains, so that the count of bytes shows where the
// run stopped.
TEST(BrokenPipe, EndsTheRunAtTheChunkWhoseLineOverflowsTheBuffer)
{
	int probe[2];
	ASSERT_EQ(pipe(probe), 0);
	struct stat pipe_status;
	ASSERT_EQ(fstat(probe[1], &pipe_status), 0);
	close(probe[0]);
	close(probe[1]);
	const size_t buffer = std::min(
	    static_cast<size_t>(pipe_status.st_blksize), size_t{BUFSIZ});
	size_t chunks = 1;
	while (progress(chunks).size() <= buffer)
		chunks++;

	TempDir tmp;
	const std::string fifo = tmp.path("target");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	uint64_t received = 0;
	std::thread reader([&] {
		const int fd = open(fifo.c_str(), O_RDONLY);
		std::vector<char> buf(mib);
		ssize_t n;
		while (fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0)
			received += static_cast<uint64_t>(n);
		close(fd);
	});
	Launch how;
	how.argv = {"imgspill", "/dev/zero", fifo};
	how.stdout_reader_gone = true;
	Outcome r = launch(how);
	// A tool that never opened the target would leave the reader waiting
	// in open: a writer that comes and goes ends that wait.
	const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
	if (unblock >= 0)
		close(unblock);
	reader.join();
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(received, static_cast<uint64_t>(chunks) * chunk)
	    << "standard output's buffer: " << buffer << " bytes, which chunk "
	    << chunks << "'s line overflows";
}

}  // namespace
