/*
 * Starts a program in a child process as a Launch describes and gathers its output, line times and
 * ending into an Outcome. launch takes the steps in a fixed order: spawn forks and confirms the
 * exec, collect drains both streams until they close, and wait_for then reaps the process; waiting
 * first could hang on a program blocked by a full pipe. The run_tool functions build a Launch and
 * pass it on. The rest are helpers for files, temporary directories and shell commands, and checks
 * that return a reason to skip, or an empty string.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

extern char **environ;

std::string tool_path()
{
	return IMGSPILL_BINARY;
}

std::string fail_close_lib_path()
{
	return FAIL_CLOSE_LIB;
}

std::string why_no_preload(const std::string &what_it_is_for)
{
	if (tool_is_static)
		return "the tool is linked statically, so no preloaded library "
		       "can " +
		    what_it_is_for;
	if (*emulator != '\0')
		return std::string("the tool runs under ") + emulator +
		    ", which would take the preloaded library for itself";
	return "";
}

std::string why_no_address_limit()
{
	if (tool_is_sanitized)
		return "the sanitizers' runtime cannot start under ulimit -v; "
		       "skipped";
	if (*emulator != '\0')
		return std::string("under ") + emulator +
		    ", ulimit -v limits the emulator too; skipped";
	return "";
}

std::vector<std::string> preloading(
    const std::string &library, std::vector<std::string> settings)
{
	settings.insert(settings.begin(), "LD_PRELOAD=" + library);
	settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	return settings;
}

// Reads errno itself, so call it before anything else can overwrite the value left by the failed
// call.
static void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + strerror(errno));
}

// In the child, between fork and exec: a step that fails writes its name and
// errno into report_fd, which closes on a successful exec, so that the parent
// can tell "could not start" from anything the program itself did.
[[noreturn]] static void child_failed(int report_fd, const char *step)
{
	// Saved first, since the calls below may change errno. The parent parses the text with "%15s
	// %d", so a step name must be one word of at most 15 characters: a missing directory gives
	// "chdir 2".
	const int err = errno;
	char text[64];
	const int n = snprintf(text, sizeof text, "%s %d", step, err);
	if (n > 0)
		(void)!write(report_fd, text, static_cast<size_t>(n));
	// _exit skips the exit handlers and the stdio buffers copied from the parent, which exit would
	// run and flush a second time.
	_exit(127);
}

[[noreturn]] static void exec_child(const Launch &how, const char *file,
    char *const *argv, char *const *envp, int out_fd, int err_fd, int report_fd)
{
	// Ignored signals and the signal mask survive an exec, so whatever the test runner had set is
	// reset here.
	signal(SIGPIPE, SIG_DFL);
	signal(SIGXFSZ, how.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	umask(how.umask_value);
	// 0 is a real limit, under which no file can grow; a negative value leaves the inherited limit
	// alone.
	if (how.fsize_limit >= 0) {
		rlimit limit{static_cast<rlim_t>(how.fsize_limit),
		    static_cast<rlim_t>(how.fsize_limit)};
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	// The directory and user change before the files are opened, so relative paths start from cwd
	// and access is checked as the new user.
	if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
		child_failed(report_fd, "chdir");
	// The group goes first: once setuid has given up root, setgid would be refused. The same
	// number serves as both.
	if (how.uid != 0 && (setgid(how.uid) != 0 || setuid(how.uid) != 0))
		child_failed(report_fd, "setuid");

	int null_fd =
	    open(how.stdin_path.empty() ? "/dev/null" : how.stdin_path.c_str(),
		O_RDONLY);
	dup2(null_fd, STDIN_FILENO);
	dup2(out_fd, STDOUT_FILENO);
	dup2(err_fd, STDERR_FILENO);
	// A path given here replaces the pipe just installed. If both streams name one file, O_APPEND
	// keeps their separate descriptors from overwriting each other.
	const std::pair<const std::string *, int> files[] = {
	    {&how.stdout_path, STDOUT_FILENO},
	    {&how.stderr_path, STDERR_FILENO}};
	for (const auto &[path, fd] : files) {
		if (path->empty())
			continue;
		const int opened =
		    open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
		if (opened < 0 || dup2(opened, fd) < 0)
			child_failed(report_fd, "open");
	}
	// Drops the originals of the descriptors duplicated above and any others inherited below 1024.
	// report_fd must stay, because its closing at exec is what tells the parent of success.
	for (int fd = 3; fd < 1024; fd++)
		if (fd != report_fd)
			close(fd);
	// Closed last: a number freed earlier would be handed out again by the next open.
	if (how.close_stdin)
		close(STDIN_FILENO);
	if (how.close_stdout)
		close(STDOUT_FILENO);
	if (how.close_stderr)
		close(STDERR_FILENO);
	// Searches PATH when file has no slash, which is how "bash" is found; returns only on failure.
	execvpe(file, argv, envp);
	child_failed(report_fd, "exec");
}

// A null-terminated array of pointers into strings, for exec.
static std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
	// The pointers aim into the strings' own storage, so the vector must outlive them and stay
	// unchanged; spawn replaces args[0] before calling this.
	std::vector<char *> p;
	for (auto &s : strings)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// A started program as the parent holds it: its process, and the read ends
// of its standard output and error.
struct Child {
	pid_t pid;
	int out_fd;  // -1 if nobody reads it
	int err_fd;  // at end-of-file at once if merged into out_fd
};

// Starts the program, or throws with the step that kept it from starting.
static Child spawn(const Launch &how)
{
	// The binary is named by its path; argument 0 is the caller's own
	// choice, except under a tracer, which passes the path on.
	std::vector<std::string> args = how.prefix;
	// argv needs at least one element. With prefix {"tracer"} and argv {"imgspill", "a", "b"},
	// args become tracer, the tool's path, a, b, and file is "tracer".
	args.push_back(how.program.empty() ? tool_path() : how.program);
	args.insert(args.end(), how.argv.begin() + 1, how.argv.end());
	const std::string file = args[0];
	if (how.prefix.empty())
		args[0] = how.argv[0];
	std::vector<char *> argv = pointers_to(args);

	std::vector<std::string> env_strings;
	for (char **e = environ; *e != nullptr; e++)
		env_strings.emplace_back(*e);
	env_strings.insert(env_strings.end(), how.env.begin(), how.env.end());
	std::vector<char *> envp = pointers_to(env_strings);

	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
		fail("pipe");
	if (how.terminal_output) {
		// Both streams on one pseudo-terminal instead of the pipe.
		close(out_pipe[0]);
		close(out_pipe[1]);
		if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr,
			nullptr) != 0)
			fail("openpty");
		// openpty takes no flags, so close-on-exec is set by hand on the parent's end.
		fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
	}
	const bool merged = how.merge_output || how.terminal_output;
	int report_pipe[2];
	if (pipe2(report_pipe, O_CLOEXEC) != 0)
		fail("pipe");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0)
		exec_child(how, file.c_str(), argv.data(), envp.data(),
		    out_pipe[1], merged ? out_pipe[1] : err_pipe[1],
		    report_pipe[1]);
	// The parent's copies of the write ends must go, or neither the report read below nor the
	// reads in collect would see end-of-file.
	close(out_pipe[1]);
	close(err_pipe[1]);
	close(report_pipe[1]);
	// Empty at end-of-file once the exec has closed the pipe; otherwise
	// the step that failed and its errno.
	char report[64] = {};
	ssize_t reported;
	while (
	    (reported = read(report_pipe[0], report, sizeof report - 1)) < 0 &&
	    errno == EINTR)
		;
	close(report_pipe[0]);
	// The caller gets no Child to collect or wait for in this case, so the descriptors and the
	// process are disposed of here.
	if (reported > 0) {
		close(out_pipe[0]);
		close(err_pipe[0]);
		waitpid(pid, nullptr, 0);
		char step[16] = {};
		int err = 0;
		sscanf(report, "%15s %d", step, &err);
		throw std::runtime_error("could not start " + file + ": " +
		    step + " failed: " + strerror(err));
	}
	// Writes by the program now raise SIGPIPE, which exec_child set to its default action. The -1
	// tells collect that there is nothing to read.
	if (how.stdout_reader_gone) {
		close(out_pipe[0]);
		out_pipe[0] = -1;
	}
	return {pid, out_pipe[0], err_pipe[0]};
}

// Notes the time at which each line in bytes was read.
static void stamp_lines(
    const char *bytes, size_t n, uint64_t at, std::vector<uint64_t> &line_times)
{
	// Lines that arrive in one read share one time, and a last line without a newline gets none.
	for (size_t k = 0; k < n; k++)
		if (bytes[k] == '\n')
			line_times.push_back(at);
}

// Reads standard output (with the time of each line) and error until both
// are closed, killing the program once kill_if says so or once it has run
// far longer than any test needs.
static void collect(const Child &child, const Launch &how, Outcome &result)
{
	// poll skips entries whose descriptor is negative, so a finished stream is marked with -1 and
	// its slot stays in place.
	pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_count = child.out_fd < 0 ? 1 : 2;
	constexpr uint64_t time_allowed_ns = 600ULL * 1000 * 1000 * 1000;
	const uint64_t deadline = monotonic_ns() + time_allowed_ns;
	while (open_count > 0) {
		// After this kill the loop goes on, so output already in the pipes is still collected;
		// kill_if is not asked again.
		if (!result.killed && how.kill_if && how.kill_if()) {
			kill(child.pid, SIGKILL);
			result.killed = true;
		}
		// The short wait lets kill_if be asked often; without it, waking once a second is enough
		// to check the deadline.
		int ready = poll(fds, 2, how.kill_if ? 10 : 1000);
		if (ready == 0 && monotonic_ns() > deadline) {
			result.timed_out = true;
			kill(child.pid, SIGKILL);
			break;
		}
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			// Data left in a pipe is read before its end shows. 0 is end-of-file, and an error
			// also ends the stream: on Linux a pseudo-terminal reports EIO once its other side is
			// closed.
			if (n > 0) {
				const auto size = static_cast<size_t>(n);
				if (i == 0)
					stamp_lines(buf, size, monotonic_ns(),
					    result.line_times);
				sinks[i]->append(buf, size);
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	for (auto &p : fds)
		if (p.fd >= 0)
			close(p.fd);
}

// Reaps the program and notes how it ended.
static void wait_for(const Child &child, Outcome &result)
{
	int wstatus = 0;
	while (waitpid(child.pid, &wstatus, 0) < 0)
		if (errno != EINTR)
			fail("waitpid");
	// The field that does not apply keeps its default: status -1 after a signal, signal 0 after an
	// exit.
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		result.signal = WTERMSIG(wstatus);
}

Outcome launch(const Launch &how)
{
	const Child child = spawn(how);
	Outcome result;
	collect(child, how, result);
	wait_for(child, result);
	return result;
}

std::string why_no_loop_devices()
{
	if (geteuid() != 0)
		return "loop devices need root";
	bool ok = false;
	shell("command -v losetup", &ok);
	if (!ok)
		return "loop devices need losetup (util-linux)";
	return "";
}

uint64_t monotonic_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
	    static_cast<uint64_t>(ts.tv_nsec);
}

Outcome run_tool(const std::string &input, const std::string &target)
{
	Launch how;
	how.argv = {"imgspill", input, target};
	return launch(how);
}

Outcome run_tool_from_pipe(const std::string &input, const std::string &target)
{
	Launch how;
	how.program = "bash";
	// The second "bash" becomes $0, so input, tool and target are $1 to $3 and need no quoting of
	// their own. The status is that of the pipeline's last command, the tool; if a signal kills
	// it, bash exits with 128 plus its number, and Outcome's signal stays 0.
	how.argv = {"bash", "-c",
	    "cat -- \"$1\" | exec -a imgspill \"$2\" /dev/stdin \"$3\"", "bash",
	    input, tool_path(), target};
	return launch(how);
}

std::vector<RunAndTarget> run_tool_from_file_and_pipe(
    const std::string &input, const std::string &target)
{
	std::vector<RunAndTarget> runs;
	for (bool from_pipe : {false, true}) {
		// Clears what the first run left, so that the second starts without a target too.
		remove(target.c_str());
		Outcome r = from_pipe ? run_tool_from_pipe(input, target)
				      : run_tool(input, target);
		// A missing target and an empty one both give an empty string.
		runs.push_back({from_pipe ? "from a pipe" : "from a file", r,
		    exists(target) ? read_file(target) : ""});
	}
	return runs;
}

size_t chunks_for(uint64_t bytes)
{
	// Rounds up: 0 bytes need 0 chunks, 1 byte and exactly 10 MiB need 1, and one byte more needs
	// 2.
	return static_cast<size_t>((bytes + chunk - 1) / chunk);
}

std::string progress(size_t chunks, const char *line_end)
{
	std::string text = std::string("Writing to 3") + line_end;
	for (size_t i = 1; i <= chunks; i++)
		text += std::to_string(10 * i) + " MB" + line_end;
	return text;
}

TempDir::TempDir(const std::string &parent)
{
	std::string base = parent;
	if (base.empty()) {
		const char *tmp = getenv("TMPDIR");
		base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
	}
	std::string pattern = base + "/imgspill-test-XXXXXX";
	// mkdtemp writes the chosen name over the X's in pattern, and creates the directory for its
	// owner alone.
	if (mkdtemp(pattern.data()) == nullptr)
		fail("mkdtemp " + pattern);
	// Open to every user, so that a test may run the tool as another one.
	chmod(pattern.c_str(), 0777);
	dir_ = pattern;
}

static int remove_entry(const char *path, const struct stat *, int, FTW *)
{
	return remove(path);
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
	// FTW_PHYS keeps the walk from following symbolic links out of the tree.
	nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		fail("fopen " + path);
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	// fclose comes first in the condition so that it runs even after a short write; buffered bytes
	// may also fail to reach the file only then.
	if (fclose(f) != 0 || !ok)
		fail("write " + path);
}

uint64_t le_field(const std::string &bytes, size_t at, size_t length)
{
	uint64_t value = 0;
	// Goes from the last byte to the first: 34 12 (hex) gives 0x12, then 0x1234. The cast stops
	// bytes above 0x7F from sign-extending, and at() throws if the field runs past the end.
	for (size_t i = length; i-- > 0;)
		value =
		    value << 8 | static_cast<unsigned char>(bytes.at(at + i));
	return value;
}

std::string read_file(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		fail("fopen " + path);
	std::string bytes;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		bytes.append(buf, n);
	fclose(f);
	return bytes;
}

bool exists(const std::string &path)
{
	struct stat st;
	// lstat does not follow links, so a dangling symbolic link counts as existing.
	return lstat(path.c_str(), &st) == 0;
}

std::string shell(const std::string &command, bool *ok)
{
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		fail("popen");
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		text.append(buf, n);
	int status = pclose(p);
	if (ok != nullptr)
		*ok = status == 0;
	// Removes one newline at most: "a\n\n" comes back as "a\n".
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}
