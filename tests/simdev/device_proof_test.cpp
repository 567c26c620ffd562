// What a device receives from imgspill, and when: the tool writes onto the
// simulated device of simdev.cpp, as a file on it and through a loop device
// over it, and the device's log and durable image are held against what the
// tool printed. A progress line must come after its chunk was made durable;
// a power cut must leave every reported chunk on the durable image; every
// fault must end with its own message and status, with the chunks before it
// intact and nothing after it durable. How a fault reaches the tool is the
// kernel's to decide (kernel_outcome.h): each test accepts what a kernel may
// rightly give, says which it saw, and holds the tool to what it was told.
// The device itself, and the reading of its log, are simulated_device.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gz.h"
#include "harness.h"
#include "kernel_outcome.h"
#include "simulated_device.h"

namespace {

using named_case::operator<<;

// What the tool prints for a stream of this many chunks onto the terminal
// that run_on_terminal gives it.
std::string terminal_progress(size_t chunks)
{
	return progress(chunks, terminal_line_end);
}

// How many progress lines the tool printed, wherever they stand.
size_t reported_chunks(const Outcome &r)
{
	const std::string line_tail = std::string(" MB") + terminal_line_end;
	size_t n = 0;
	for (size_t at = 0;
	     (at = r.out.find(line_tail, at)) != std::string::npos; at++)
		n++;
	return n;
}

// Every progress line must come after the device logged its chunk durable.
// With a device that takes only part of each request, a line can mean no
// more than that every byte of its chunk was asked of the device and what
// the device took was durable (partial_replies): whether the rest is
// reported or lost is the kernel's.
std::vector<std::string> lines_before_durable(const Outcome &r,
    const std::string &log, size_t image_size, size_t medium_size,
    bool partial_replies = false)
{
	std::vector<std::string> faults;
	const BlockTimes t = block_times(log, medium_size);
	// Line 0 is "Writing to N"; line k reports chunk k, up to a message
	// of failure.
	const size_t lines =
	    std::min(r.line_times.size(), reported_chunks(r) + 1);
	for (size_t k = 1; k < lines; k++) {
		const size_t from = (k - 1) * chunk;
		const size_t to = std::min(k * chunk, image_size);
		uint64_t latest = 0;
		for (size_t b = from / block; b * block < to; b++) {
			if (partial_replies && !t.taken[b])
				latest = std::max(latest, t.asked[b]);
			else
				latest = std::max(latest, t.durable[b]);
		}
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

// The ways a kernel may pass a failure of the device on to the tool.
enum Shown : unsigned {
	as_minus_one = 1,  // write() returns -1
	as_count = 2,  // write() returns what the device took
	not_at_all = 4,  // write() returns the whole length: a silent loss
};
constexpr unsigned as_minus_one_or_count = as_minus_one | as_count;
constexpr unsigned any_way = as_minus_one | as_count | not_at_all;

// The tool's output after a failure of the device, held against the
// device's log. The kernel decides how the failure shows (one of accepted)
// and at which chunk; whatever it decided, the tool prints a progress line
// for each chunk that it wrote and then ends with status 0 after the last,
// or says "Failed write (COUNT/LENGTH)." with COUNT what write() returned
// and ends with 246. A COUNT other than -1 is what the device took of the
// chunk, as its log says. Sets seen to which outcome the kernel gave, and
// reported to the number of progress lines.
std::vector<std::string> failure_shown_wrong(const Outcome &r,
    const std::string &log, const std::string &image, unsigned accepted,
    std::string *seen, size_t *reported = nullptr)
{
	std::vector<std::string> faults;
	*seen = "none: the tool's output is not one it may give";
	const size_t chunks = chunks_for(image.size());
	const auto begins_with = [&r](const std::string &text) {
		return r.out.compare(0, text.size(), text) == 0;
	};
	if (!begins_with(terminal_progress(0)))
		return {"the output does not begin with " +
		    terminal_progress(0) + ": " + r.out};
	size_t k = 0;
	while (k < chunks && begins_with(terminal_progress(k + 1)))
		k++;
	const std::string lines = terminal_progress(k);
	if (reported != nullptr)
		*reported = k;
	const std::string rest = r.out.substr(lines.size());
	const std::string after =
	    "after " + std::to_string(k) + " progress lines: ";
	unsigned shown = not_at_all;
	std::string outcome = "not reported: every write succeeded";
	if (rest.empty()) {
		if (k != chunks)
			faults.push_back(after + "no message");
		if (r.status != 0)
			faults.push_back(after + "status " +
			    std::to_string(r.status) + " without a message");
	} else {
		const FailedWrite w = failed_write(rest, terminal_line_end);
		if (!w.found || k == chunks)
			return {after + rest};
		const size_t at = k * chunk;
		const auto length =
		    static_cast<long long>(std::min(chunk, image.size() - at));
		const auto took =
		    static_cast<long long>(taken_from(log, at, chunk));
		if (w.length != length)
			faults.push_back(after + rest + " for a chunk of " +
			    std::to_string(length) + " bytes");
		if (r.status != 246)
			faults.push_back(after + rest + " with status " +
			    std::to_string(r.status));
		outcome = shown_as(w);
		shown = w.count == -1 ? as_minus_one : as_count;
		if (w.count != -1 && (w.count != took || w.count >= length))
			faults.push_back(after + rest +
			    " while the device took " + std::to_string(took) +
			    " bytes");
		outcome += ", at chunk " + std::to_string(k + 1);
	}
	*seen = outcome;
	if ((shown & accepted) == 0)
		faults.push_back(
		    "an outcome no kernel may give on this way: " + outcome);
	return faults;
}

// Whatever the kernel made of a failure, the durable image holds nothing
// but the image's own bytes, each in its place, over the medium as it was:
// no chunk written over another, nothing written past the image.
std::vector<std::string> foreign_bytes(const std::string &durable,
    const std::string &image, const std::string &initial)
{
	std::vector<std::string> faults;
	const size_t end = std::min(durable.size(), image.size());
	for (size_t i = 0; i < end; i++)
		if (durable[i] != image[i] && durable[i] != initial[i]) {
			faults.push_back("byte " + std::to_string(i) +
			    " of the durable image is neither the image's nor "
			    "the medium's before");
			break;
		}
	if (durable.size() > image.size() &&
	    durable.compare(image.size(), std::string::npos, initial,
		image.size(), durable.size() - image.size()) != 0)
		faults.push_back("bytes beyond the image changed");
	return faults;
}

// Faults of the device: each ends with its own status, the chunks before
// it are durable, and nothing at or after the point of the failure is. A
// failed write shows as the kernel passes it on: through a file, this
// kernel gives the count of what the requests before the fault took;
// through a loop device the block layer reports -1, except at the end of a
// too small medium, where the loop device itself is as small and takes what
// fits. Either is accepted on every way, with the count held to the log.
struct FaultCase {
	std::string name;
	Way way;
	std::vector<std::string> faults;
	off_t medium;
	size_t reported;  // chunks with a progress line
	size_t fails_at;  // first byte that must not be durable
	// For a failure other than a write's: its exact message and status.
	const char *message = nullptr;
	int status = 246;
};

const size_t mid_second = chunk + chunk / 2;
const std::string mid_second_text = std::to_string(mid_second);
const std::string bad_sector =
    mid_second_text + ":" + std::to_string(mid_second + 512);
const auto too_small = static_cast<off_t>(mid_second);

// A failure in the middle of the second chunk, met on every way in: the
// first chunk is reported, and nothing from the failure on is durable.
struct MidSecondFault {
	const char *name;
	std::vector<std::string> faults;
	off_t medium;
};

const MidSecondFault mid_second_faults[] = {
    {"bad_sector", {"--eio", bad_sector}, medium_size},
    {"no_space", {"--enospc-after", mid_second_text}, medium_size},
    {"medium_too_small", {}, too_small},
    // The connection ends: this kernel fails the whole write, not only
    // its rest.
    {"device_goes_away", {"--vanish-after", mid_second_text}, medium_size},
};

// Each of those on each way, named WAY_FAULT, and a failing close.
std::vector<FaultCase> fault_cases()
{
	std::vector<FaultCase> cases;
	for (const MidSecondFault &m : mid_second_faults)
		for (Way way : every_way)
			cases.push_back(
			    {std::string(way_name(way)) + "_" + m.name, way,
				m.faults, m.medium, 1, mid_second});
	cases.push_back({"file_close_fails", Way::file, {"--close-fails"},
	    medium_size, 4, 3 * chunk + chunk / 2, "failed fclose", 253});
	return cases;
}

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeviceFault, EndsWithItsOwnStatusAndKeepsTheChunksBefore)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	const auto &c = GetParam();
	Fixture f;
	SimulatedDevice dev(c.way, c.medium, f.initial, c.faults);
	const Outcome r = run_on_terminal(tool_path(), f.input, dev.target());
	const std::string log = dev.log();
	if (c.message != nullptr) {
		EXPECT_EQ(r.out, terminal_progress(c.reported) + c.message);
	} else {
		size_t reported = 0;
		std::string seen;
		EXPECT_EQ(join(failure_shown_wrong(r, log, f.image,
			      as_minus_one_or_count, &seen, &reported)),
		    "");
		say_kernel_outcome(seen);
		EXPECT_EQ(reported, c.reported) << r.out;
	}
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(join(lines_before_durable(
		      r, log, f.image.size(), static_cast<size_t>(c.medium))),
	    "");
	const std::string durable = dev.durable();
	const size_t kept = std::min(c.reported * chunk, f.image.size());
	EXPECT_TRUE(durable.compare(0, kept, f.image, 0, kept) == 0)
	    << "the chunks before the failure are not all durable";
	const size_t end = std::min(durable.size(), f.initial.size());
	EXPECT_TRUE(durable.compare(c.fails_at, end - c.fails_at, f.initial,
			c.fails_at, end - c.fails_at) == 0)
	    << "something at or after the failure was made durable";
	EXPECT_EQ(join(foreign_bytes(durable, f.image, f.initial)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceFault, ::testing::ValuesIn(fault_cases()), CaseName());

// A device that takes only part of each write request (here: the first
// half). What the tool sees of that is the kernel's: on 6.18, through a
// file without the kernel's write-back cache the short reply reaches the
// tool as a short count; with that cache, as an I/O error at the first
// chunk or a later one, the chunks before it lost in silence; through a
// loop device with direct I/O, as an I/O error. A buffered loop device
// completes the short write of its backing file as a success there: the
// tool sees every call succeed, ends with status 0, and the device holds
// half of each request; later kernels report it as an I/O error. Only
// reading the device back shows such a loss (README: the check of a written
// card). Every case holds the tool to what the kernel told it, and to the
// device's log.
struct ShortReplyCase {
	const char *name;
	Way way;
	std::vector<std::string> faults;
	unsigned accepted;  // how the kernel may pass the short reply on
};

class ShortReply : public ::testing::TestWithParam<ShortReplyCase> {};

TEST_P(ShortReply, ReachesTheToolOrIsLostByTheKernel)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	const auto &c = GetParam();
	Fixture f;
	SimulatedDevice dev(c.way, medium_size, f.initial, c.faults);
	const Outcome r = run_on_terminal(tool_path(), f.input, dev.target());
	const std::string log = dev.log();
	std::string seen;
	EXPECT_EQ(
	    join(failure_shown_wrong(r, log, f.image, c.accepted, &seen)), "");
	say_kernel_outcome(seen);
	EXPECT_EQ(join(lines_before_durable(
		      r, log, f.image.size(), medium_size, true)),
	    "");
	EXPECT_EQ(join(foreign_bytes(dev.durable(), f.image, f.initial)), "");
	EXPECT_FALSE(dev.written().compare(0, f.image.size(), f.image) == 0)
	    << "the device holds the whole image: it took every byte";
}

const ShortReplyCase short_reply_cases[] = {
    // The kernel has the short count in hand: it passes it on, or fails
    // the write.
    {"file", Way::file, {"--short-writes"}, as_minus_one_or_count},
    {"file_with_write_back_cache", Way::file,
	{"--short-writes", "--writeback-cache"}, any_way},
    {"loop", Way::loop, {"--short-writes"}, any_way},
    {"loop_direct", Way::loop_direct, {"--short-writes"}, any_way},
};

INSTANTIATE_TEST_SUITE_P(
    Device, ShortReply, ::testing::ValuesIn(short_reply_cases), CaseName());

// Later kernels report what a buffered loop device's backing file did not
// take (Failed write (-1/10485760). at the first chunk, status 246). That
// outcome is accepted on the log of a real run here, and what the tool must
// never do with it is not.
TEST(ShortReply, ReportedByALaterKernelIsHeldToTheLog)
{
	SKIP_WITHOUT_SIMULATED_DEVICE();
	Fixture f;
	SimulatedDevice dev(
	    Way::loop, medium_size, f.initial, {"--short-writes"});
	run_on_terminal(tool_path(), f.input, dev.target());
	const std::string log = dev.log();
	auto faults = [&](const std::string &out, int status) {
		Outcome r;
		r.out = out;
		r.status = status;
		std::string seen;
		return failure_shown_wrong(r, log, f.image, any_way, &seen)
		    .size();
	};
	// Whole outputs on the terminal: the opening line and a message in its
	// exact bytes, or progress lines alone.
	const std::string opening = terminal_progress(0);
	EXPECT_EQ(faults(opening + "Failed write (-1/10485760).\r\n", 246), 0u);
	EXPECT_GT(faults(opening + "Failed write (-1/10485760).\r\n", 0), 0u);
	EXPECT_GT(
	    faults(opening + "Failed write (10485760/10485760).\r\n", 246), 0u);
	EXPECT_GT(
	    faults(opening + "Failed write (1048576/10485760).\r\n", 246), 0u);
	EXPECT_GT(faults(opening + "Failed write (-1/5242880).\r\n", 246), 0u);
	EXPECT_GT(faults(terminal_progress(2), 0), 0u);
	EXPECT_GT(faults(terminal_progress(4), 246), 0u);
	EXPECT_GT(faults("", -1), 0u);
}

// The checks above have teeth: a tool built without O_SYNC, and one that
// prints a chunk's line before writing it, each fail them.
struct Planted {
	const char *name;
	const char *binary;
};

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
