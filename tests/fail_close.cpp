// Preloaded into the tool by the tests: makes one call fail for the one
// descriptor named by its variable, as Linux reports a failure that the tool
// cannot cause itself:
//   IMGSPILL_TEST_FAIL_CLOSE=FD  close() really closes FD, then fails with
//                                EIO, as for a late write error;
//   IMGSPILL_TEST_FAIL_FSTAT=FD  fstat() on FD fails with EIO and fills in
//                                nothing.
// fstat is defined under each name the C library may have linked the tool
// to: fstat, fstat64 (64-bit file offsets on a 32-bit machine), and, before
// glibc 2.33, __fxstat and __fxstat64. sys/stat.h is left out, so that none
// of its declarations, redirected as they are on 32-bit machines, clash with
// these definitions.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool chosen(const char *variable, int fd)
{
	const char *value = getenv(variable);
	return value != nullptr && atoi(value) == fd;
}

template <class Fn> Fn real(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fail_with_eio()
{
	errno = EIO;
	return -1;
}

}  // namespace

extern "C" int close(int fd)
{
	static auto real_close = real<int (*)(int)>("close");
	int result = real_close(fd);
	return chosen("IMGSPILL_TEST_FAIL_CLOSE", fd) ? fail_with_eio()
						      : result;
}

#define FAILING_FSTAT(name)                                                    \
	extern "C" int name(int fd, void *buf)                                 \
	{                                                                      \
		static auto real_fn = real<int (*)(int, void *)>(#name);       \
		return chosen("IMGSPILL_TEST_FAIL_FSTAT", fd)                  \
		    ? fail_with_eio()                                          \
		    : real_fn(fd, buf);                                        \
	}
FAILING_FSTAT(fstat)
FAILING_FSTAT(fstat64)

#define FAILING_FXSTAT(name)                                                   \
	extern "C" int name(int version, int fd, void *buf)                    \
	{                                                                      \
		static auto real_fn = real<int (*)(int, int, void *)>(#name);  \
		return chosen("IMGSPILL_TEST_FAIL_FSTAT", fd)                  \
		    ? fail_with_eio()                                          \
		    : real_fn(version, fd, buf);                               \
	}
FAILING_FXSTAT(__fxstat)
FAILING_FXSTAT(__fxstat64)
