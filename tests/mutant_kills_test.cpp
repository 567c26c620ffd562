// Cases that the mutation check found no test for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gz.h"
#include "harness.h"

// An existing regular file anywhere on /dev's file system is refused, not
// only one in /dev itself: the descriptor's file system tells, whatever
// directory of it holds the file (one that this test makes there, as root).
TEST(TargetOpen, AnExistingFileInADirectoryOfDevIsRefusedAndLeftAsItWas)
{
	if (geteuid() != 0)
		GTEST_SKIP()
		    << "making a directory in /dev needs root; skipped";
	struct stat dev;
	struct stat root;
	ASSERT_EQ(stat("/dev", &dev), 0) << strerror(errno);
	ASSERT_EQ(stat("/", &root), 0) << strerror(errno);
	if (dev.st_dev == root.st_dev)
		GTEST_SKIP()
		    << "/dev is no file system of its own here; skipped";
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib, 5)));
	const std::string dir =
	    "/dev/imgspill-test-existing-" + std::to_string(getpid());
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
	const std::string target = dir + "/card";
	const std::string before = "a file left as it was\n";
	write_file(target, before);
	const Outcome r = run_tool(tmp.path("in.gz"), target);
	const std::string after = read_file(target);
	remove(target.c_str());
	rmdir(dir.c_str());
	EXPECT_TRUE(after == before) << target << " was written";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Error: can't open \"" + target + "\" for writing.\n");
	EXPECT_EQ(r.status, 252);
}
