// Preloaded into the tool by the tests: makes one call fail for the one
// descriptor named by its variable, as Linux reports a failure that the tool
// cannot cause itself:
//   IMGSPILL_TEST_FAIL_CLOSE=FD  close() really closes FD, then fails with
//                                EIO, as for a late write error;
//   IMGSPILL_TEST_FAIL_FSTAT=FD  fstat() on FD fails with EIO and fills in
//                                nothing;
//   IMGSPILL_TEST_FAIL_READ=FD:N  read() on FD hands over the first N bytes
//                                read through it, then fails with EIO, every
//                                time, as a medium with a bad sector there
//                                does: the read that reaches byte N returns
//                                the bytes before it, the next one fails.
// fstat is defined under each name the C library may have linked the tool
// to: fstat, fstat64 (64-bit file offsets on a 32-bit machine), and, before
// glibc 2.33, __fxstat and __fxstat64. sys/stat.h is left out, so that none
// of its declarations, redirected as they are on 32-bit machines, clash with
// these definitions. The C library's checked build declares read() as an
// inline function of its own; this file defines the real one.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <sys/types.h>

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

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
	static auto real_read = real<ssize_t (*)(int, void *, size_t)>("read");
	static const char *value = getenv("IMGSPILL_TEST_FAIL_READ");
	static unsigned long long handed_over = 0;
	char *end = nullptr;
	const long chosen_fd = value == nullptr ? -1 : strtol(value, &end, 10);
	if (chosen_fd != fd || end == nullptr || *end != ':')
		return real_read(fd, buf, count);
	const unsigned long long good = strtoull(end + 1, nullptr, 10);
	if (handed_over >= good)
		return fail_with_eio();
	const unsigned long long left = good - handed_over;
	const ssize_t result = real_read(
	    fd, buf, count < left ? count : static_cast<size_t>(left));
	if (result > 0)
		handed_over += static_cast<unsigned long long>(result);
	return result;
}
