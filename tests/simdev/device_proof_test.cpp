// What a device receives from imgspill, and when: the tool writes onto the
// simulated device of simdev.cpp, as a file on it and through a loop device
// over it, and the device's log and durable image are held against what the
// tool printed. A progress line must come after its chunk was made durable;
// a power cut must leave every reported chunk on the durable image; every
// fault must end with its own message and status, with the chunks before it
// intact and nothing after it durable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "gz.h"
#include "harness.h"

namespace {

enum class Way { file, loop, loop_direct };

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

std::string why_not_here()
{
	if (access("/dev/fuse", R_OK | W_OK) != 0 && geteuid() == 0)
		return "/dev/fuse is missing";
	return why_no_loop_devices();
}

#define SKIP_WITHOUT_SIMULATED_DEVICE() SKIP_UNLESS_EMPTY(why_not_here())

// One simulated device, mounted, and a loop device over it if asked; all of
// it is gone again when this goes, whatever state the device is in.
class SimulatedDevice {
public:
	SimulatedDevice(Way way, off_t size, const std::string &initial,
	    const std::vector<std::string> &faults)
	    : dir_(exists("/dev/shm") ? "/dev/shm" : "")
	{
		mount_ = dir_.path("mnt");
		state_ = dir_.path("state");
		mkdir(mount_.c_str(), 0755);
		mkdir(state_.c_str(), 0755);
		// The suite's last test clears away whatever a killed test left
		// behind, from these entries: only this build's devices, never
		// those of a suite that is running beside it.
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
			// The device goes when the test goes, also when the
			// test is killed.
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
				    "the simulated device exited before it "
				    "mounted");
			usleep(10000);
		}
		if (!mounted())
			throw std::runtime_error("the simulated device did not "
						 "mount at " +
			    mount_);
		target_ = medium;
		if (way != Way::file) {
			bool ok = false;
			node_ = shell(std::string("losetup --find --show ") +
				(way == Way::loop_direct ? "--direct-io=on "
							 : "") +
				"'" + medium + "'",
			    &ok);
			if (!ok || node_.empty())
				throw std::runtime_error(
				    "losetup failed over " + medium);
			target_ = node_;
		}
	}

	~SimulatedDevice()
	{
		// A frozen or vanished device answers nothing: kill it first,
		// which fails whatever the loop device still has in flight.
		if (frozen())
			kill(daemon_, SIGKILL);
		if (!node_.empty())
			shell("losetup -d '" + node_ + "' 2>/dev/null");
		kill(daemon_, SIGTERM);
		// The daemon unmounts itself on SIGTERM, unless the signal
		// lands between libfuse's check for it and its next read of
		// the device, which then waits for a request that never comes
		// (seen under qemu-user, where that window is wide). So it gets
		// a few seconds, then SIGKILL; a killed daemon leaves a dead
		// mount behind, which umount clears.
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

	SimulatedDevice(const SimulatedDevice &) = delete;
	SimulatedDevice &operator=(const SimulatedDevice &) = delete;

	const std::string &target() const { return target_; }
	bool frozen() const { return exists(state_ + "/frozen"); }
	std::string durable() const { return read_file(state_ + "/durable"); }
	std::string written() const { return read_file(state_ + "/written"); }
	std::string log() const { return read_file(state_ + "/log"); }
	// A power cut holds requests until the daemon is killed: this kills it
	// as soon as the device froze, so that the tool can be killed too.
	bool power_cut_happened()
	{
		if (!frozen())
			return false;
		kill(daemon_, SIGKILL);
		return true;
	}

private:
	bool mounted() const
	{
		return shell("grep -c ' " + mount_ + " fuse' /proc/mounts") ==
		    "1";
	}

	TempDir dir_;
	std::string mount_, state_, target_, node_, entry_;
	pid_t daemon_ = -1;
};

// From the device's log: when each 4 KiB block of the medium became
// durable, after the last write to it (max() for never).
constexpr size_t block = 4096;
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

std::vector<uint64_t> durable_times(const std::string &log, size_t size)
{
	std::vector<uint64_t> durable((size + block - 1) / block, never);
	std::vector<bool> dirty(durable.size(), false);
	std::istringstream lines(log);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream f(line);
		uint64_t t = 0;
		std::string op;
		long long offset = 0, result = 0;
		size_t length = 0;
		int flags = 0;
		f >> t >> op >> offset >> length >> flags >> result;
		if (op == "write" && result > 0) {
			const bool sync = (flags & (O_SYNC | O_DSYNC)) != 0;
			for (size_t b = static_cast<size_t>(offset) / block;
			     b * block < static_cast<size_t>(offset + result) &&
			     b < durable.size();
			     b++) {
				durable[b] = sync ? t : never;
				dirty[b] = !sync;
			}
		} else if (op == "fsync" || op == "fdatasync" ||
		    op == "flush") {
			for (size_t b = 0; b < durable.size(); b++)
				if (dirty[b]) {
					durable[b] = t;
					dirty[b] = false;
				}
		} else if (op == "power-cut") {
			break;
		}
	}
	return durable;
}

// Every progress line must come after the device logged its chunk durable.
std::vector<std::string> lines_before_durable(const Outcome &r,
    const std::string &log, size_t image_size, size_t medium_size)
{
	std::vector<std::string> faults;
	const auto durable = durable_times(log, medium_size);
	// Line 0 is "Writing to N"; line k reports chunk k.
	for (size_t k = 1; k < r.line_times.size(); k++) {
		const size_t from = (k - 1) * chunk;
		const size_t to = std::min(k * chunk, image_size);
		uint64_t latest = 0;
		for (size_t b = from / block; b * block < to; b++)
			latest = std::max(latest, durable[b]);
		if (latest >= r.line_times[k])
			faults.push_back("progress line " + std::to_string(k) +
			    (latest == never ? " for a chunk never made durable"
					     : " came " +
					std::to_string(
					    (latest - r.line_times[k]) / 1000) +
					" us before its chunk was durable"));
	}
	return faults;
}

size_t reported_chunks(const Outcome &r)
{
	size_t n = 0;
	for (size_t at = 0;
	     (at = r.out.find(" MB\r\n", at)) != std::string::npos; at++)
		n++;
	return n;
}

// The durable image holds every reported chunk, and nothing beyond the
// image has changed.
std::vector<std::string> reported_chunks_lost(const Outcome &r,
    const std::string &durable, const std::string &image,
    const std::string &initial)
{
	std::vector<std::string> faults;
	const size_t reported =
	    std::min(image.size(), reported_chunks(r) * chunk);
	if (durable.compare(0, reported, image, 0, reported) != 0)
		faults.push_back("a reported chunk is not on the durable image "
				 "(" +
		    std::to_string(reported_chunks(r)) + " reported)");
	if (durable.compare(image.size(), std::string::npos, initial,
		image.size(), std::string::npos) != 0)
		faults.push_back("bytes beyond the image changed");
	return faults;
}

Outcome run_on_terminal(const std::string &tool, const std::string &input,
    const std::string &target, std::function<bool()> kill_if = {})
{
	Launch how;
	how.program = tool;
	how.argv = {"imgspill", input, target};
	how.terminal_output = true;
	how.kill_if = std::move(kill_if);
	return launch(how);
}

std::string join(const std::vector<std::string> &faults)
{
	std::string text;
	for (const auto &f : faults)
		text += f + "\n";
	return text;
}

// Three and a half chunks onto a medium of five.
constexpr size_t medium_size = 5 * chunk;

struct Fixture {
	TempDir tmp;
	std::string image = pattern(3 * chunk + chunk / 2, 11);
	std::string initial = random_bytes(medium_size, 12);
	std::string input = tmp.path("image.gz");
	Fixture() { write_file(input, gzip(image)); }
};

const Way every_way[] = {Way::file, Way::loop, Way::loop_direct};

struct OrderCase {
	const char *name;
	std::vector<std::string> faults;
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
	*os << c.name;
}

class ProgressAfterDurable
    : public ::testing::TestWithParam<std::tuple<Way, OrderCase>> {};

TEST_P(ProgressAfterDurable, OnEveryWayIn)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	const auto &[way, c] = GetParam();
	Fixture f;
	SimulatedDevice dev(way, medium_size, f.initial, c.faults);
	const Outcome r = run_on_terminal(tool_path(), f.input, dev.target());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(reported_chunks(r), 4u) << r.out;
	EXPECT_EQ(join(lines_before_durable(
		      r, dev.log(), f.image.size(), medium_size)),
	    "");
	EXPECT_EQ(
	    join(reported_chunks_lost(r, dev.durable(), f.image, f.initial)),
	    "");
}

INSTANTIATE_TEST_SUITE_P(Device, ProgressAfterDurable,
    ::testing::Combine(::testing::ValuesIn(every_way),
	::testing::Values(OrderCase{"fast", {}},
	    // A card that writes 20 MB/s.
	    OrderCase{"slow_card", {"--delay-per-mib", "50000"}})),
    [](const auto &param_info) {
	    return std::string(way_name(std::get<0>(param_info.param))) + "_" +
		std::get<1>(param_info.param).name;
    });

// Power cuts at seeded random moments: the device freezes its durable image
// and answers nothing more, and the tool is killed.
std::vector<std::string> power_cuts(const std::string &tool, Way way,
    unsigned cuts, unsigned seed, const Fixture &f)
{
	std::vector<std::string> faults;
	std::mt19937_64 rng(seed);
	for (unsigned i = 0; i < cuts; i++) {
		const auto at = static_cast<size_t>(rng() % f.image.size());
		SimulatedDevice dev(way, medium_size, f.initial,
		    {"--power-cut-after", std::to_string(at)});
		const Outcome r = run_on_terminal(tool, f.input, dev.target(),
		    [&dev] { return dev.power_cut_happened(); });
		if (!r.killed && r.status != 0)
			faults.push_back("cut " + std::to_string(i) +
			    " ended with status " + std::to_string(r.status));
		for (const auto &fault :
		    reported_chunks_lost(r, dev.durable(), f.image, f.initial))
			faults.push_back("cut after " + std::to_string(at) +
			    " bytes: " + fault);
	}
	return faults;
}

class PowerCut : public ::testing::TestWithParam<Way> {};

TEST_P(PowerCut, LeavesEveryReportedChunkDurable)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	Fixture f;
	EXPECT_EQ(
	    join(power_cuts(tool_path(), GetParam(), 20, 20261222, f)), "");
}

INSTANTIATE_TEST_SUITE_P(Device, PowerCut, ::testing::ValuesIn(every_way),
    [](const auto &param_info) {
	    return std::string(way_name(param_info.param));
    });

// Faults of the device: each ends with its own message and status, the
// chunks before it are durable, and nothing at or after the point of the
// failure is. Through a file a fault inside a chunk gives the count of what
// the requests before it took; through a loop device the block layer
// reports -1, except at the end of a too small medium, where the loop
// device itself is as small and takes what fits.
struct FaultCase {
	const char *name;
	Way way;
	std::vector<std::string> faults;
	off_t medium;
	size_t reported;  // chunks with a progress line
	size_t fails_at;  // first byte that must not be durable
	const char *message;
	int status;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
	*os << c.name;
}

const size_t mid_second = chunk + chunk / 2;
const std::string mid_second_text = std::to_string(mid_second);
const std::string bad_sector =
    mid_second_text + ":" + std::to_string(mid_second + 512);

const FaultCase fault_cases[] = {
    {"file_bad_sector", Way::file, {"--eio", bad_sector}, medium_size, 1,
	mid_second, "Failed write (5242880/10485760).\r\n", 246},
    {"loop_bad_sector", Way::loop, {"--eio", bad_sector}, medium_size, 1,
	mid_second, "Failed write (-1/10485760).\r\n", 246},
    {"loop_direct_bad_sector", Way::loop_direct, {"--eio", bad_sector},
	medium_size, 1, mid_second, "Failed write (-1/10485760).\r\n", 246},
    {"file_no_space", Way::file, {"--enospc-after", mid_second_text},
	medium_size, 1, mid_second, "Failed write (5242880/10485760).\r\n",
	246},
    {"loop_no_space", Way::loop, {"--enospc-after", mid_second_text},
	medium_size, 1, mid_second, "Failed write (-1/10485760).\r\n", 246},
    {"loop_direct_no_space", Way::loop_direct,
	{"--enospc-after", mid_second_text}, medium_size, 1, mid_second,
	"Failed write (-1/10485760).\r\n", 246},
    {"file_medium_too_small", Way::file, {}, static_cast<off_t>(mid_second), 1,
	mid_second, "Failed write (5242880/10485760).\r\n", 246},
    {"loop_medium_too_small", Way::loop, {}, static_cast<off_t>(mid_second), 1,
	mid_second, "Failed write (5242880/10485760).\r\n", 246},
    {"loop_direct_medium_too_small", Way::loop_direct, {},
	static_cast<off_t>(mid_second), 1, mid_second,
	"Failed write (5242880/10485760).\r\n", 246},
    // The connection ends: the whole write fails, not only its rest.
    {"file_device_goes_away", Way::file, {"--vanish-after", mid_second_text},
	medium_size, 1, mid_second, "Failed write (-1/10485760).\r\n", 246},
    {"loop_device_goes_away", Way::loop, {"--vanish-after", mid_second_text},
	medium_size, 1, mid_second, "Failed write (-1/10485760).\r\n", 246},
    {"loop_direct_device_goes_away", Way::loop_direct,
	{"--vanish-after", mid_second_text}, medium_size, 1, mid_second,
	"Failed write (-1/10485760).\r\n", 246},
    {"file_close_fails", Way::file, {"--close-fails"}, medium_size, 4,
	3 * chunk + chunk / 2, "failed fclose", 253},
};

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeviceFault, EndsWithItsOwnStatusAndKeepsTheChunksBefore)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	const auto &c = GetParam();
	Fixture f;
	SimulatedDevice dev(c.way, c.medium, f.initial, c.faults);
	const Outcome r = run_on_terminal(tool_path(), f.input, dev.target());
	std::string expected = "Writing to 3\r\n";
	for (size_t k = 1; k <= c.reported; k++)
		expected += std::to_string(10 * k) + " MB\r\n";
	EXPECT_EQ(r.out, expected + c.message);
	EXPECT_EQ(r.status, c.status);
	const std::string durable = dev.durable();
	const size_t kept = std::min(c.reported * chunk, f.image.size());
	EXPECT_TRUE(durable.compare(0, kept, f.image, 0, kept) == 0)
	    << "the chunks before the failure are not all durable";
	const size_t end = std::min(durable.size(), f.initial.size());
	EXPECT_TRUE(durable.compare(c.fails_at, end - c.fails_at, f.initial,
			c.fails_at, end - c.fails_at) == 0)
	    << "something at or after the failure was made durable";
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceFault, ::testing::ValuesIn(fault_cases), CaseName());

// A device that takes only part of each write request (here: the first
// half). Through a file without the kernel's write-back cache the short
// reply reaches the tool as a short count; with that cache, as an I/O
// error; through a loop device with direct I/O, as an I/O error too. A
// buffered loop device completes the short write of its backing file as a
// success: the tool sees status 0 from every call and the device holds half
// of each request. Only reading the device back shows that loss (README: the
// check of a written card). That case passes while the kernel behaves so,
// and fails, to be looked at again, once it reports the loss.
struct ShortReplyCase {
	const char *name;
	Way way;
	std::vector<std::string> faults;
	const char *out;  // after "Writing to 3"
	int status;
};

void PrintTo(const ShortReplyCase &c, std::ostream *os)
{
	*os << c.name;
}

class ShortReply : public ::testing::TestWithParam<ShortReplyCase> {};

TEST_P(ShortReply, ReachesTheToolOrIsLostByTheKernel)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	const auto &c = GetParam();
	Fixture f;
	SimulatedDevice dev(c.way, medium_size, f.initial, c.faults);
	const Outcome r = run_on_terminal(tool_path(), f.input, dev.target());
	EXPECT_EQ(r.out, std::string("Writing to 3\r\n") + c.out);
	EXPECT_EQ(r.status, c.status);
	EXPECT_FALSE(dev.written().compare(0, f.image.size(), f.image) == 0)
	    << "the device holds the whole image: it took every byte";
}

const ShortReplyCase short_reply_cases[] = {
    {"file", Way::file, {"--short-writes"},
	"Failed write (524288/10485760).\r\n", 246},
    {"file_with_write_back_cache", Way::file,
	{"--short-writes", "--writeback-cache"},
	"Failed write (-1/10485760).\r\n", 246},
    {"loop_loses_it", Way::loop, {"--short-writes"},
	"10 MB\r\n20 MB\r\n30 MB\r\n40 MB\r\n", 0},
    {"loop_direct", Way::loop_direct, {"--short-writes"},
	"Failed write (-1/10485760).\r\n", 246},
};

INSTANTIATE_TEST_SUITE_P(
    Device, ShortReply, ::testing::ValuesIn(short_reply_cases), CaseName());

// The checks above have teeth: a tool built without O_SYNC, and one that
// prints a chunk's line before writing it, each fail them.
struct Planted {
	const char *name;
	const char *binary;
};

void PrintTo(const Planted &c, std::ostream *os)
{
	*os << c.name;
}

class PlantedFault : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedFault, IsCaughtByTheDeviceChecks)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	Fixture f;
	size_t order_faults = 0;
	for (Way way : every_way) {
		SimulatedDevice dev(way, medium_size, f.initial, {});
		const Outcome r =
		    run_on_terminal(GetParam().binary, f.input, dev.target());
		order_faults += lines_before_durable(
		    r, dev.log(), f.image.size(), medium_size)
				    .size();
	}
	size_t cut_faults = 0;
	for (Way way : every_way)
		cut_faults +=
		    power_cuts(GetParam().binary, way, 20, 20261222, f).size();
	printf("%s: %zu progress lines before their chunk was durable, %zu "
	       "power cuts that lost a reported chunk\n",
	    GetParam().name, order_faults, cut_faults);
	EXPECT_GT(order_faults + cut_faults, 0u);
}

INSTANTIATE_TEST_SUITE_P(Device, PlantedFault,
    ::testing::Values(Planted{"without_o_sync", PLANTED_WITHOUT_O_SYNC},
	Planted{"prints_before_writing", PLANTED_PRINTS_BEFORE_WRITING}),
    CaseName());

}  // namespace
