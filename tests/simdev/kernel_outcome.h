// What the kernel decides and the tool only passes on: whether a failed
// write shows as -1 or as the count that the device took, which chunk a
// fault reaches first, and whether a short reply of the device is reported
// at all. The tests accept each outcome that a kernel may rightly give, say
// which one they saw, and hold the tool to what it was given.
#ifndef IMGSPILL_TESTS_SIMDEV_KERNEL_OUTCOME_H
#define IMGSPILL_TESTS_SIMDEV_KERNEL_OUTCOME_H

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>

// The tool's "Failed write (COUNT/LENGTH)." and its line end, read back:
// COUNT is what write() returned, -1 for a failure.
struct FailedWrite {
	bool found = false;  // text is exactly that message
	long long count = 0;
	long long length = 0;
};

inline FailedWrite failed_write(
    const std::string &text, const std::string &line_end)
{
	FailedWrite w;
	if (sscanf(text.c_str(), "Failed write (%lld/%lld).", &w.count,
		&w.length) == 2)
		w.found = text ==
		    "Failed write (" + std::to_string(w.count) + "/" +
			std::to_string(w.length) + ")." + line_end;
	return w;
}

// How a failed write reached the tool, in words.
inline std::string shown_as(const FailedWrite &w)
{
	return w.count == -1
	    ? "reported as -1"
	    : "reported as a short count, " + std::to_string(w.count);
}

// Says which outcome the kernel gave: in the test's output (ctest -V) and
// as a property of the test in its XML report.
inline void say_kernel_outcome(const std::string &what)
{
	::testing::Test::RecordProperty("kernel_outcome", what);
	std::cout << "kernel outcome: " << what << std::endl;
}

#endif
