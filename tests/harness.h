// Runs the real imgspill binary as its users do, with chosen arguments,
// descriptors, umask, limits and environment, and captures what it prints.
#ifndef IMGSPILL_TESTS_HARNESS_H
#define IMGSPILL_TESTS_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

constexpr size_t chunk = 10 * 1024 * 1024;
constexpr size_t mib = 1024 * 1024;

// Where the binary under test, and the close-failing preload, were built.
std::string tool_path();
std::string fail_close_lib_path();

// The emulator that runs the tool, in a cross build tested under qemu-user,
// or "".
constexpr const char *emulator =
#ifdef IMGSPILL_EMULATOR
    IMGSPILL_EMULATOR;
#else
    "";
#endif

// A statically linked tool takes no preloaded library.
constexpr bool tool_is_static =
#ifdef IMGSPILL_STATIC_TOOL
    true;
#else
    false;
#endif

// A tool built with the sanitizers, whose runtime needs /proc.
constexpr bool tool_is_sanitized =
#ifdef IMGSPILL_SANITIZED_TOOL
    true;
#else
    false;
#endif

// Why no library can be preloaded into the tool here to do what it is for
// ("make its close() fail"), or "" if one can: a static tool loads none, and
// an emulator would take it for itself.
std::string why_no_preload(const std::string &what_it_is_for);

// Why the tool cannot be run under ulimit -v here, or "": the sanitizers'
// runtime cannot start so, and an emulator would be limited too.
std::string why_no_address_limit();

// The environment (NAME=VALUE) that preloads library into the tool with these
// settings of its own. A sanitized tool is told to take it although the
// sanitizer's runtime does not come first.
std::vector<std::string> preloading(
    const std::string &library, std::vector<std::string> settings);

// How to start a program, the tool unless program names another. By default
// it reads /dev/null, writes into two pipes that are read to the end, and
// runs with umask 022 and no file size limit.
struct Launch {
	// What runs.
	std::vector<std::string> argv;  // argument 0 included
	std::string program;  // another program to run instead of the tool
	std::vector<std::string> prefix;  // a tracer to run the tool under
	std::vector<std::string> env;  // NAME=VALUE added to the environment

	// The process it runs in.
	std::string cwd;  // working directory, if not empty
	uid_t uid = 0;  // nonzero: drop to this user first
	mode_t umask_value = 022;
	long long fsize_limit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
	bool ignore_sigxfsz = false;

	// Its standard descriptors.
	std::string stdin_path;  // standard input from this file, not /dev/null
	// Standard output or error appended to this file (as `>>` does), not
	// to the pipe.
	std::string stdout_path;
	std::string stderr_path;
	bool close_stdin = false;
	bool close_stdout = false;
	bool close_stderr = false;
	bool merge_output = false;  // standard output and error share one pipe
	bool terminal_output = false;  // both on one pseudo-terminal, in out
	// Standard output is a pipe that nobody reads.
	bool stdout_reader_gone = false;

	// While it runs: polled every 10 ms; once it returns true the program
	// is killed (SIGKILL).
	std::function<bool()> kill_if;
};

struct Outcome {
	// What it printed.
	std::string out;  // standard output, or both streams if merged
	std::string err;
	// CLOCK_MONOTONIC time, in nanoseconds, at which each line of standard
	// output (or of the terminal) was read.
	std::vector<uint64_t> line_times;

	// How it ended.
	int status = -1;  // exit status, or -1 if ended by a signal
	int signal = 0;  // the signal that ended it, or 0
	bool timed_out = false;
	bool killed = false;  // by kill_if
};

uint64_t monotonic_ns();

// Starts the tool and waits for it, killing it after a generous time so that
// a hang fails the test instead of stalling the suite.
Outcome launch(const Launch &how);

// The common case: the tool as "imgspill" on an input and a target.
Outcome run_tool(const std::string &input, const std::string &target);

// The same with the input written into a pipe by another process, as in
// `curl ... | imgspill /dev/stdin TARGET`.
Outcome run_tool_from_pipe(const std::string &input, const std::string &target);

// One run of the tool and what it left on the target.
struct RunAndTarget {
	const char *input_way;  // "from a file" or "from a pipe"
	Outcome outcome;
	std::string target;
};
// Runs the tool twice, reading the input by its path and then through a
// pipe (which zlib cannot seek or measure), each time onto a target that does
// not exist yet.
std::vector<RunAndTarget> run_tool_from_file_and_pipe(
    const std::string &input, const std::string &target);

// What a successful run prints for a stream of this many chunks. Its lines
// end in line_end: terminal_line_end where standard output is a
// pseudo-terminal (terminal_output), whose line discipline turns each "\n"
// into "\r\n" (ONLCR, on by default).
constexpr const char *terminal_line_end = "\r\n";
std::string progress(size_t chunks, const char *line_end = "\n");
// Stream sizes are 64-bit everywhere: an image may exceed 4 GiB on a 32-bit
// machine too.
size_t chunks_for(uint64_t bytes);

// Names each case of a parameterised test after its name field.
struct CaseName {
	template <class Info>
	std::string operator()(const Info &param_info) const
	{
		return param_info.param.name;
	}
};

// GoogleTest prints a parameter (as in a failure's "where GetParam() = ")
// with an operator<< that argument-dependent lookup finds beside its type,
// and otherwise as raw bytes. A test file brings this one, once, into the
// namespace that holds its case structs:
//	using named_case::operator<<;
// and each struct there with a name field prints as that name. (A PrintTo
// template could not do it: GoogleTest's own catch-all PrintTo takes the
// same parameters, and a call would be ambiguous.)
namespace named_case {
template <class Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(os << c.name)
{
	return os << c.name;
}
}  // namespace named_case

// A directory of its own for each test, removed with all it holds.
class TempDir {
public:
	explicit TempDir(const std::string &parent = "");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	const std::string &dir() const { return dir_; }

private:
	std::string dir_;
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// The little-endian field of length bytes (8 at most) at offset at.
uint64_t le_field(const std::string &bytes, size_t at, size_t length);

// Why loop devices cannot be used here (not root, no losetup), or "" if
// they can.
std::string why_no_loop_devices();

// Skips the test, saying why, unless reason is "".
#define SKIP_UNLESS_EMPTY(reason)                                              \
	do {                                                                   \
		const std::string why_skipped = (reason);                      \
		if (!why_skipped.empty())                                      \
			GTEST_SKIP() << why_skipped << "; skipped";            \
	} while (0)

// Runs a shell command line and returns its standard output, trimmed of the
// final newline; sets ok to whether it exited with status 0.
std::string shell(const std::string &command, bool *ok = nullptr);

#endif
