#include "simulated_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

const char *way_name(Way way)
{
	switch (way) {
	case Way::file:
		return "file";
	case Way::loop:
		return "loop";
	default:
		return "loop_direct";
	}
}

std::string why_no_simulated_device()
{
	if (access("/dev/fuse", R_OK | W_OK) != 0 && geteuid() == 0)
		return "/dev/fuse is missing";
	return why_no_loop_devices();
}

SimulatedDevice::SimulatedDevice(Way way, off_t size,
    const std::string &initial, const std::vector<std::string> &faults)
    : dir_(exists("/dev/shm") ? "/dev/shm" : "")
{
	mount_ = dir_.path("mnt");
	state_ = dir_.path("state");
	mkdir(mount_.c_str(), 0755);
	mkdir(state_.c_str(), 0755);
	// The suite's last test clears away whatever a killed test left
	// behind, from these entries: only this build's devices, never those
	// of a suite that is running beside it.
	mkdir(SIMDEV_REGISTRY, 0755);
	entry_ = std::string(SIMDEV_REGISTRY "/") +
	    dir_.dir().substr(dir_.dir().rfind('/') + 1);
	write_file(entry_, mount_ + "\n");
	write_file(state_ + "/initial", initial);
	std::vector<std::string> args = {
	    SIMDEV_BINARY, mount_, state_, std::to_string(size)};
	args.insert(args.end(), faults.begin(), faults.end());
	daemon_ = fork();
	if (daemon_ == 0) {
		// The device goes when the test goes, also when the test is
		// killed.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	const std::string medium = mount_ + "/medium";
	for (int i = 0; i < 500 && !mounted(); i++) {
		if (waitpid(daemon_, nullptr, WNOHANG) == daemon_)
			throw std::runtime_error(
			    "the simulated device exited before it mounted");
		usleep(10000);
	}
	if (!mounted())
		throw std::runtime_error(
		    "the simulated device did not mount at " + mount_);
	target_ = medium;
	if (way != Way::file) {
		loop_ = std::make_unique<LoopDevice>(
		    medium, way == Way::loop_direct);
		if (loop_->node().empty())
			throw std::runtime_error(
			    "losetup failed over " + medium);
		target_ = loop_->node();
	}
}

SimulatedDevice::~SimulatedDevice()
{
	// A frozen or vanished device answers nothing: kill it first, which
	// fails whatever the loop device still has in flight.
	if (frozen())
		kill(daemon_, SIGKILL);
	loop_.reset();
	kill(daemon_, SIGTERM);
	// The daemon unmounts itself on SIGTERM, unless the signal lands
	// between libfuse's check for it and its next read of the device,
	// which then waits for a request that never comes (seen under
	// qemu-user, where that window is wide). So it gets a few seconds,
	// then SIGKILL; a killed daemon leaves a dead mount behind, which
	// umount clears.
	bool gone = false;
	for (int i = 0; i < 300 && !gone; i++) {
		gone = waitpid(daemon_, nullptr, WNOHANG) != 0;
		if (!gone)
			usleep(10000);
	}
	if (!gone) {
		kill(daemon_, SIGKILL);
		waitpid(daemon_, nullptr, 0);
	}
	shell("umount -l '" + mount_ + "' 2>/dev/null");
	remove(entry_.c_str());
}

bool SimulatedDevice::frozen() const
{
	return exists(state_ + "/frozen");
}

std::string SimulatedDevice::durable() const
{
	return read_file(state_ + "/durable");
}

std::string SimulatedDevice::written() const
{
	return read_file(state_ + "/written");
}

std::string SimulatedDevice::log() const
{
	return read_file(state_ + "/log");
}

bool SimulatedDevice::power_cut_happened()
{
	if (!frozen())
		return false;
	kill(daemon_, SIGKILL);
	return true;
}

bool SimulatedDevice::mounted() const
{
	return shell("grep -c ' " + mount_ + " fuse' /proc/mounts") == "1";
}

namespace {

// One line of the log: TIME_NS OP OFFSET SIZE FLAGS RESULT.
struct Request {
	uint64_t time = 0;
	std::string op;
	long long offset = 0;
	long long size = 0;
	int flags = 0;
	long long result = 0;
};

std::vector<Request> requests(const std::string &log)
{
	std::vector<Request> all;
	std::istringstream lines(log);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream f(line);
		Request r;
		f >> r.time >> r.op >> r.offset >> r.size >> r.flags >>
		    r.result;
		if (r.op == "power-cut")
			break;
		all.push_back(r);
	}
	return all;
}

// The blocks from offset to offset + length, within the medium.
std::pair<size_t, size_t> blocks_of(
    long long offset, long long length, size_t count)
{
	const auto from = static_cast<size_t>(offset) / block;
	const auto to =
	    (static_cast<size_t>(offset + length) + block - 1) / block;
	return {from, std::min(to, count)};
}

}  // namespace

BlockTimes block_times(const std::string &log, size_t medium_size)
{
	const size_t count = (medium_size + block - 1) / block;
	BlockTimes t{std::vector<uint64_t>(count, never),
	    std::vector<uint64_t>(count, never), std::vector<bool>(count)};
	std::vector<bool> dirty(count, false);
	for (const Request &r : requests(log)) {
		if (r.op == "write") {
			auto [from, to] = blocks_of(r.offset, r.size, count);
			for (size_t b = from; b < to; b++)
				t.asked[b] = r.time;
			if (r.result <= 0)
				continue;
			const bool sync = (r.flags & (O_SYNC | O_DSYNC)) != 0;
			std::tie(from, to) =
			    blocks_of(r.offset, r.result, count);
			for (size_t b = from; b < to; b++) {
				t.taken[b] = true;
				t.durable[b] = sync ? r.time : never;
				dirty[b] = !sync;
			}
		} else if (r.op == "fsync" || r.op == "fdatasync" ||
		    r.op == "flush") {
			for (size_t b = 0; b < count; b++)
				if (dirty[b]) {
					t.durable[b] = r.time;
					dirty[b] = false;
				}
		}
	}
	return t;
}

size_t taken_from(const std::string &log, size_t offset, size_t length)
{
	std::vector<std::pair<size_t, size_t>> ranges;
	for (const Request &r : requests(log))
		if (r.op == "write" && r.result > 0)
			ranges.emplace_back(static_cast<size_t>(r.offset),
			    static_cast<size_t>(r.offset + r.result));
	std::sort(ranges.begin(), ranges.end());
	size_t end = offset;
	for (const auto &[from, to] : ranges)
		if (from <= end && to > end)
			end = to;
	return std::min(end - offset, length);
}
