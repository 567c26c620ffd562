// Preloaded into the tool by the tests: the first read() that finds the end
// of the file named by IMGSPILL_TEST_GROW_INPUT appends the bytes of the file
// named by IMGSPILL_TEST_GROW_WITH to it, then returns that end-of-file, as a
// download still being written grows just after the reader saw its end.
// IMGSPILL_TEST_GROW_WITH may name several files, separated by colons: each
// later end of the input appends the next one, as a download that pauses
// more than once.
// The C library's checked build declares read() as an inline function of its
// own; this file defines the real one.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

static void append(const char *from_path, const char *to_path)
{
	int from = open(from_path, O_RDONLY);
	int to = open(to_path, O_WRONLY | O_APPEND);
	char buf[65536];
	ssize_t n;
	if (from < 0 || to < 0)
		abort();
	while ((n = read(from, buf, sizeof buf)) > 0)
		if (write(to, buf, static_cast<size_t>(n)) != n)
			abort();
	if (n < 0 || close(from) != 0 || close(to) != 0)
		abort();
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
	using read_fn = ssize_t (*)(int, void *, size_t);
	static read_fn real_read =
	    reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
	// The files still to append, and whether one is being appended.
	static const char *rest = getenv("IMGSPILL_TEST_GROW_WITH");
	static bool appending = false;
	ssize_t result = real_read(fd, buf, count);
	const char *input = getenv("IMGSPILL_TEST_GROW_INPUT");
	struct stat seen;
	struct stat named;
	if (result == 0 && !appending && input != nullptr && rest != nullptr &&
	    *rest != '\0' && count > 0 && fstat(fd, &seen) == 0 &&
	    stat(input, &named) == 0 && seen.st_dev == named.st_dev &&
	    seen.st_ino == named.st_ino) {
		const char *colon = strchr(rest, ':');
		const std::string next = colon == nullptr
		    ? std::string(rest)
		    : std::string(rest, static_cast<size_t>(colon - rest));
		rest = colon == nullptr ? "" : colon + 1;
		// append() reads through this same function.
		appending = true;
		append(next.c_str(), input);
		appending = false;
	}
	return result;
}
