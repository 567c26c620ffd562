// The simulated device of simdev.cpp as the tests use it: mounted, with a
// loop device over its medium if asked, and its log read back.
#ifndef IMGSPILL_TESTS_SIMDEV_SIMULATED_DEVICE_H
#define IMGSPILL_TESTS_SIMDEV_SIMULATED_DEVICE_H

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "loop_device.h"

// How the tool reaches the medium: as a file on the device, or through a
// loop device over that file, buffered or with direct I/O.
enum class Way { file, loop, loop_direct };

const char *way_name(Way way);
// GoogleTest prints a parameter with the operator<< beside its type: a way
// in by its name, as in a failure's "where GetParam() = ".
inline std::ostream &operator<<(std::ostream &os, Way way)
{
	return os << way_name(way);
}

// Why the simulated device cannot be used here, or "" if it can.
std::string why_no_simulated_device();

#define SKIP_WITHOUT_SIMULATED_DEVICE()                                        \
	SKIP_UNLESS_EMPTY(why_no_simulated_device())

// One simulated device, mounted, and a loop device over it if asked; all of
// it is gone again when this goes, whatever state the device is in.
class SimulatedDevice {
public:
	SimulatedDevice(Way way, off_t size, const std::string &initial,
	    const std::vector<std::string> &faults);
	~SimulatedDevice();
	SimulatedDevice(const SimulatedDevice &) = delete;
	SimulatedDevice &operator=(const SimulatedDevice &) = delete;

	const std::string &target() const { return target_; }
	bool frozen() const;
	std::string durable() const;
	std::string written() const;
	std::string log() const;
	// A power cut holds requests until the daemon is killed: this kills it
	// as soon as the device froze, so that the tool can be killed too.
	bool power_cut_happened();

private:
	bool mounted() const;

	// Taken before the device mounts and let go after it is gone: see
	// DeviceLock.
	DeviceLock lock_;
	TempDir dir_;
	std::string mount_, state_, target_, entry_;
	std::unique_ptr<LoopDevice> loop_;
	pid_t daemon_ = -1;
};

// From the device's log, for each 4 KiB block of the medium: when a write
// request last asked for it, whether the device took it, and when it became
// durable after the last write to it (never for: not asked, not taken, not
// made durable).
constexpr size_t block = 4096;
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

struct BlockTimes {
	std::vector<uint64_t> asked;
	std::vector<uint64_t> durable;
	std::vector<bool> taken;
};

// Up to a power cut, if there was one.
BlockTimes block_times(const std::string &log, size_t medium_size);

// How many bytes from offset on, up to length, the device took without a
// gap, by its log: what a write() that started there may rightly report.
size_t taken_from(const std::string &log, size_t offset, size_t length);

#endif
