#include "loop_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness.h"

namespace {

// The process's hold on the device lock: the descriptor that holds it, and
// how many DeviceLocks share it. A second flock() on a descriptor of its own
// would wait for the first.
int lock_fd = -1;
int lock_count = 0;

// How long a test may wait for the lock, in seconds.
double lock_wait_allowed()
{
	const char *text = getenv("IMGSPILL_DEVICE_LOCK_WAIT");
	if (text == nullptr || *text == '\0')
		return device_lock_default_wait;
	char *end = nullptr;
	const double seconds = strtod(text, &end);
	if (end == text || *end != '\0' || seconds < 0)
		return device_lock_default_wait;
	return seconds;
}

// Opens the lock file, making it, and /run/lock where a bare root has none,
// if need be. An existing file is opened without O_CREAT: /run/lock is
// sticky and open to every user, and there fs.protected_regular refuses
// even root an O_CREAT open of a file that another user owns.
int open_lock_file()
{
	for (int attempt = 0; attempt < 10; attempt++) {
		const int fd =
		    open(device_lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
		if (fd >= 0 || errno != ENOENT)
			return fd;
		// Either may be there already; the open below tells.
		mkdir("/run", 0755);
		if (mkdir("/run/lock", 01777) == 0)
			chmod("/run/lock", 01777);
		const int made = open(device_lock_path,
		    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
		if (made >= 0 || errno != EEXIST)
			return made;
	}
	return -1;
}

// Who this process is, for the lock file: a test that waits in vain names
// the last one to take it.
std::string holder_text()
{
	std::string text = "pid " + std::to_string(getpid()) + ":";
	FILE *f = fopen("/proc/self/cmdline", "rb");
	if (f == nullptr)
		return text + "\n";
	char buf[512];
	const size_t n = fread(buf, 1, sizeof buf, f);
	fclose(f);
	for (size_t i = 0; i < n; i++)
		text += buf[i] == '\0' ? ' ' : buf[i];
	return text + "\n";
}

std::string contents_of(int fd)
{
	char buf[600];
	const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
	if (n <= 0)
		return "(nobody named)";
	std::string text(buf, static_cast<size_t>(n));
	if (text.back() == '\n')
		text.pop_back();
	return text;
}

}  // namespace

DeviceLock::DeviceLock()
{
	if (lock_count > 0) {
		lock_count++;
		return;
	}
	const int fd = open_lock_file();
	if (fd < 0)
		throw std::runtime_error(std::string("cannot open the device "
						     "lock ") +
		    device_lock_path + ": " + strerror(errno));
	const double allowed = lock_wait_allowed();
	const uint64_t start = monotonic_ns();
	// Polled rather than blocked on, so that the wait has its bound.
	while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		const int err = errno;
		const double waited =
		    static_cast<double>(monotonic_ns() - start) / 1e9;
		if (err != EWOULDBLOCK && err != EINTR) {
			close(fd);
			throw std::runtime_error(std::string("cannot lock ") +
			    device_lock_path + ": " + strerror(err));
		}
		if (waited > allowed) {
			const std::string holder = contents_of(fd);
			close(fd);
			throw std::runtime_error("waited " +
			    std::to_string(static_cast<int>(waited)) +
			    " s for the device lock " + device_lock_path +
			    ", last taken by " + holder +
			    "; a test that takes it is named in "
			    "tests/device_tests.cmake, which lets it wait "
			    "longer");
		}
		usleep(10000);
	}
	const double waited = static_cast<double>(monotonic_ns() - start) / 1e9;
	if (waited >= 1)
		printf("waited %.1f s for the device lock\n", waited);
	const std::string holder = holder_text();
	if (ftruncate(fd, 0) != 0 ||
	    pwrite(fd, holder.data(), holder.size(), 0) < 0)
		fprintf(stderr, "cannot name this test in %s: %s\n",
		    device_lock_path, strerror(errno));
	lock_fd = fd;
	lock_count = 1;
}

DeviceLock::~DeviceLock()
{
	if (--lock_count > 0)
		return;
	// Emptied first, so that nobody is named who no longer holds it.
	if (ftruncate(lock_fd, 0) != 0)
		fprintf(stderr, "cannot empty %s: %s\n", device_lock_path,
		    strerror(errno));
	close(lock_fd);
	lock_fd = -1;
}

bool wait_until(const std::function<bool()> &done, double seconds)
{
	const uint64_t end =
	    monotonic_ns() + static_cast<uint64_t>(seconds * 1e9);
	while (!done()) {
		if (monotonic_ns() >= end)
			return done();
		usleep(10000);
	}
	return true;
}

bool claimable(const std::string &node)
{
	const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

LoopDevice::LoopDevice(const std::string &backing, bool direct_io)
{
	bool ok = false;
	node_ = shell(std::string("losetup --find --show ") +
		(direct_io ? "--direct-io=on " : "") + "'" + backing + "'",
	    &ok);
	// An empty node keeps the destructor from running losetup.
	if (!ok)
		node_.clear();
}

LoopDevice::~LoopDevice()
{
	if (node_.empty())
		return;
	shell("losetup -d '" + node_ + "'");
	// The kernel may finish the detach after losetup returns (while
	// something still has the device open); the next test that holds the
	// lock finds it free.
	const std::string backing_file = "/sys/block/" +
	    node_.substr(node_.rfind('/') + 1) + "/loop/backing_file";
	if (!wait_until([&] { return !exists(backing_file); }))
		fprintf(stderr, "%s is still attached 10 s after losetup -d\n",
		    node_.c_str());
}
