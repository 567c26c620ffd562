// Preloaded into the tool by the tests: makes close() fail with EIO for the
// one descriptor named by IMGSPILL_TEST_FAIL_CLOSE, after really closing it,
// as Linux does when a close reports a late write error.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

extern "C" int close(int fd)
{
	using close_fn = int (*)(int);
	static close_fn real_close =
	    reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
	const char *chosen = getenv("IMGSPILL_TEST_FAIL_CLOSE");
	int result = real_close(fd);
	if (chosen != nullptr && atoi(chosen) == fd) {
		errno = EIO;
		return -1;
	}
	return result;
}
