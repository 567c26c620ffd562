// Loop devices over files, and the lock that keeps the tests which use
// devices, mounts or mount namespaces from seeing each other.
#ifndef IMGSPILL_TESTS_LOOP_DEVICE_H
#define IMGSPILL_TESTS_LOOP_DEVICE_H

#include <functional>
#include <string>

// The machine-wide lock of the tests that mount file systems, attach loop
// devices or make mount namespaces: flock(2) on device_lock_path, so that
// it holds across test programs, across two suites run side by side (two
// build trees, or a build tree and a package build) and in shell tests
// (lib.sh's hold_device_lock takes the same file).
//
// Why: a mount namespace copies every mount there is when it is made. One
// made while another test's file system is mounted keeps that file system
// alive after the other test unmounts it, and its device stays claimed
// until the namespace goes. Loop devices and partitions are the machine's
// own too.
//
// Held from construction to destruction, and taken once per process: a
// second DeviceLock in a process that holds one (a LoopDevice inside a test
// that took the lock first) only counts. The wait is bounded by the
// environment's IMGSPILL_DEVICE_LOCK_WAIT, in seconds, which CTest sets for
// the tests that tests/device_tests.cmake names, whose timeout it raises by
// as much; elsewhere it is device_lock_default_wait. A wait that runs out
// throws, naming the last test that took it.
constexpr const char *device_lock_path = "/run/lock/imgspill-devices.lock";
constexpr int device_lock_default_wait = 300;

class DeviceLock {
public:
	DeviceLock();
	~DeviceLock();
	DeviceLock(const DeviceLock &) = delete;
	DeviceLock &operator=(const DeviceLock &) = delete;
};

// A loop device over a file, attached for as long as this object lives,
// under the device lock.
class LoopDevice {
public:
	// Attaches the first free loop device to backing, with direct I/O if
	// asked; node() is "" if losetup failed.
	explicit LoopDevice(const std::string &backing, bool direct_io = false);
	// Detaches it again, and waits until the kernel has let it go.
	~LoopDevice();
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;
	// The device node, e.g. /dev/loop3.
	const std::string &node() const { return node_; }

private:
	DeviceLock lock_;
	std::string node_;
};

// Polls done every 10 ms until it returns true, for at most seconds; returns
// its last answer. For a state that the kernel reaches in its own time (a
// loop device detached, a partition gone, a device no longer claimed).
bool wait_until(const std::function<bool()> &done, double seconds = 10);

// Whether node can be claimed (opened with O_EXCL): nothing has it mounted,
// as swap, or claimed.
bool claimable(const std::string &node);

#endif
