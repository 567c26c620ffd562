// The system calls themselves, as strace sees them: how the target is opened,
// one write per chunk with a sync after each, and the order of the closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

#include "gz.h"
#include "harness.h"

namespace {

// Why the tool's system calls cannot be traced here, or "".
std::string why_no_trace()
{
	if (*emulator != '\0')
		return std::string("the tool runs under ") + emulator +
		    ", and strace would trace the emulator's calls";
	bool ok = false;
	shell("command -v strace", &ok);
	return ok ? "" : "strace is not installed";
}

std::vector<std::string> traced_calls(
    const TempDir &tmp, const std::string &input, const std::string &target)
{
	Launch how;
	how.prefix = {"strace", "-qq", "-o", tmp.path("trace"), "-s", "0", "-e",
	    "trace=open,openat,creat,write,sync,syncfs,fsync,fdatasync,close"};
	how.argv = {"imgspill", input, target};
	// The leak check of a sanitized tool cannot run under a tracer: it
	// says so on standard error at the exit, which is not the tool's.
	if (tool_is_sanitized)
		how.env = {"ASAN_OPTIONS=detect_leaks=0"};
	launch(how);
	std::vector<std::string> lines;
	std::istringstream text(read_file(tmp.path("trace")));
	// strace pads the result into a column; one space is enough here.
	for (std::string line; std::getline(text, line);) {
		line.erase(
		    std::unique(line.begin(), line.end(),
			[](char a, char b) { return a == ' ' && b == ' '; }),
		    line.end());
		lines.push_back(line);
	}
	return lines;
}

// A file that this test makes in /dev, removed when the test ends, also when
// it fails.
class RemovedAtEnd {
public:
	explicit RemovedAtEnd(std::string path)
	    : path_(std::move(path))
	{
	}
	~RemovedAtEnd()
	{
		if (!path_.empty())
			remove(path_.c_str());
	}
	RemovedAtEnd(const RemovedAtEnd &) = delete;
	RemovedAtEnd &operator=(const RemovedAtEnd &) = delete;

private:
	std::string path_;
};

size_t find_line(
    const std::vector<std::string> &lines, const std::string &start)
{
	for (size_t i = 0; i < lines.size(); i++)
		if (lines[i].rfind(start, 0) == 0)
			return i;
	return lines.size();
}

TEST(Trace, OpensTargetFirstWritesEachChunkOnceSyncsAndClosesInOrder)
{
	SKIP_UNLESS_EMPTY(why_no_trace());
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(25 * mib)));
	const auto lines =
	    traced_calls(tmp, tmp.path("in.gz"), tmp.path("target"));

	const size_t target_open = find_line(
	    lines, "openat(AT_FDCWD, \"" + tmp.path("target") + "\", ");
	const size_t input_open = find_line(
	    lines, "openat(AT_FDCWD, \"" + tmp.path("in.gz") + "\", ");
	ASSERT_LT(target_open, lines.size());
	ASSERT_LT(input_open, lines.size());
	// Exactly these flags. Where off_t is 32 bits by default, the 64-bit
	// offsets that images of 2 GiB and more need make the C library add
	// O_LARGEFILE to every open; a 64-bit target has no such flag.
	// A missing target is looked for first, with the claim that a block
	// device would get, and then created.
	const std::string large_file = sizeof(long) == 4 ? "|O_LARGEFILE" : "";
	const std::string opening =
	    "openat(AT_FDCWD, \"" + tmp.path("target") + "\", ";
	EXPECT_EQ(lines[target_open],
	    opening + "O_WRONLY|O_EXCL|O_SYNC" + large_file +
		") = -1 ENOENT (No such file or directory)");
	// In between, the directory where it would be made is looked at, and
	// its descriptor closed again: the target still gets 3.
	const size_t create = target_open + 1 +
	    find_line(std::vector<std::string>(lines.begin() +
			      static_cast<std::ptrdiff_t>(target_open) + 1,
			  lines.end()),
		opening);
	ASSERT_LT(create, input_open);
	EXPECT_EQ(lines[create],
	    opening + "O_WRONLY|O_CREAT|O_SYNC" + large_file + ", 0666) = 3");
	EXPECT_LT(target_open, input_open);
	EXPECT_NE(lines[input_open].find("O_RDONLY"), std::string::npos);
	EXPECT_EQ(
	    lines[input_open].substr(lines[input_open].size() - 4), " = 4");

	// From the input open on: the calls on the target, and the syncs.
	std::vector<std::string> sequence;
	for (size_t i = input_open + 1; i < lines.size(); i++) {
		const std::string &line = lines[i];
		// write(3, ""..., LENGTH) = RESULT
		const size_t end = line.rfind(") = ");
		if (line.rfind("write(3, ", 0) == 0 &&
		    end != std::string::npos) {
			const size_t length = line.rfind(", ", end) + 2;
			sequence.push_back("write " +
			    line.substr(length, end - length) + " " +
			    line.substr(end + 4));
		} else if (line.rfind("sync()", 0) == 0)
			sequence.push_back("sync");
		else if (line.rfind("close(3)", 0) == 0 ||
		    line.rfind("close(4)", 0) == 0)
			sequence.push_back(line);
		else if (line.rfind("fsync", 0) == 0 ||
		    line.rfind("fdatasync", 0) == 0 ||
		    line.rfind("syncfs", 0) == 0)
			sequence.push_back(line);
	}
	const std::vector<std::string> expected = {
	    "write 10485760 10485760",
	    "sync",
	    "write 10485760 10485760",
	    "sync",
	    "write 5242880 5242880",
	    "sync",
	    "close(3) = 0",
	    "close(4) = 0",
	};
	EXPECT_EQ(sequence, expected);
}

// An existing target, a file here and a card in use, is opened once for
// writing, without O_CREAT, and claimed if it is a block device. A regular
// file's first bytes are then looked at through a second descriptor, closed
// again at once, so the input still gets 4.
TEST(Trace, AnExistingTargetIsOpenedOnceWithoutCreating)
{
	SKIP_UNLESS_EMPTY(why_no_trace());
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("x"));
	write_file(tmp.path("target"), "old");
	const auto lines =
	    traced_calls(tmp, tmp.path("in.gz"), tmp.path("target"));
	const std::string opening =
	    "openat(AT_FDCWD, \"" + tmp.path("target") + "\", ";
	const size_t target_open = find_line(lines, opening);
	ASSERT_LT(target_open + 3, lines.size());
	const std::string large_file = sizeof(long) == 4 ? "|O_LARGEFILE" : "";
	const std::vector<std::string> opens(
	    lines.begin() + static_cast<std::ptrdiff_t>(target_open),
	    lines.begin() + static_cast<std::ptrdiff_t>(target_open) + 3);
	const std::vector<std::string> expected = {
	    opening + "O_WRONLY|O_EXCL|O_SYNC" + large_file + ") = 3",
	    opening + "O_RDONLY|O_NOCTTY|O_NONBLOCK" + large_file + ") = 4",
	    "close(4) = 0",
	};
	EXPECT_EQ(opens, expected);
	const std::string &input_open = lines[target_open + 3];
	EXPECT_EQ(input_open.rfind(
		      "openat(AT_FDCWD, \"" + tmp.path("in.gz") + "\", ", 0),
	    0U)
	    << input_open;
	EXPECT_EQ(input_open.substr(input_open.size() - 4), " = 4");
	const std::vector<std::string> after(
	    lines.begin() + static_cast<std::ptrdiff_t>(target_open) + 3,
	    lines.end());
	EXPECT_EQ(find_line(after, opening), after.size())
	    << "the target is opened a third time";
}

// A regular file that is refused once it is open, one in /dev (as root) and
// one that holds a compressed image, is never written: after the open come
// only the look at its first bytes and the message, and the input is never
// opened.
TEST(Trace, ARefusedRegularFileIsNeitherWrittenNorFollowedByTheInput)
{
	SKIP_UNLESS_EMPTY(why_no_trace());
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("x"));
	write_file(tmp.path("image.gz"), gzip("an image"));
	const std::string in_dev =
	    "/dev/imgspill-test-trace-" + std::to_string(getpid());
	std::vector<std::string> targets = {tmp.path("image.gz")};
	if (geteuid() == 0)
		targets.push_back(in_dev);
	else
		std::cout << "not root: no file can be made in /dev, so only "
			     "the compressed image is traced\n";
	const std::string large_file = sizeof(long) == 4 ? "|O_LARGEFILE" : "";
	for (const std::string &target : targets) {
		SCOPED_TRACE(target);
		const RemovedAtEnd made(target == in_dev ? in_dev : "");
		if (target == in_dev)
			write_file(in_dev, "");
		const auto lines = traced_calls(tmp, tmp.path("in.gz"), target);
		if (target == in_dev) {
			EXPECT_EQ(read_file(in_dev), "");
		}
		const std::string opening =
		    "openat(AT_FDCWD, \"" + target + "\", ";
		const size_t target_open = find_line(lines, opening);
		ASSERT_LT(target_open, lines.size());
		const std::string message =
		    "Error: can't open \"" + target + "\" for writing.\n";
		const std::string length = std::to_string(message.size());
		std::vector<std::string> expected = {
		    opening + "O_WRONLY|O_EXCL|O_SYNC" + large_file + ") = 3"};
		if (target != in_dev) {
			expected.push_back(opening +
			    "O_RDONLY|O_NOCTTY|O_NONBLOCK" + large_file +
			    ") = 4");
			expected.emplace_back("close(4) = 0");
		}
		expected.push_back(
		    "write(2, \"\"..., " + length + ") = " + length);
		EXPECT_EQ(std::vector<std::string>(lines.begin() +
				  static_cast<std::ptrdiff_t>(target_open),
			      lines.end()),
		    expected);
	}
}

TEST(Trace, AFailedTargetOpenLeavesTheInputUnopened)
{
	SKIP_UNLESS_EMPTY(why_no_trace());
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip("x"));
	mkdir(tmp.path("dir").c_str(), 0755);
	const auto lines =
	    traced_calls(tmp, tmp.path("in.gz"), tmp.path("dir"));
	EXPECT_LT(
	    find_line(lines, "openat(AT_FDCWD, \"" + tmp.path("dir") + "\", "),
	    lines.size());
	EXPECT_EQ(find_line(lines,
		      "openat(AT_FDCWD, \"" + tmp.path("in.gz") + "\", "),
	    lines.size());
}

}  // namespace
