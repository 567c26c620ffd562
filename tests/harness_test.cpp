// The harness itself, where a fault would hide what a test shows.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cases.h"
#include "harness.h"

namespace {

// A program that cannot be started fails the test with the reason, instead
// of passing for a tool that exited with 127.
TEST(Harness, SaysWhyAProgramCouldNotStart)
{
	Launch how;
	how.program = "/nonexistent/imgspill";
	how.argv = {"imgspill"};
	try {
		launch(how);
		FAIL() << "launch returned";
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ(e.what(),
		    "could not start /nonexistent/imgspill: exec failed: No "
		    "such file or directory");
	}
}

struct PrintedCase {
	const char *name;
	int value;
};
using named_case::operator<<;

TEST(Harness, PrintsACaseParameterAsItsName)
{
	EXPECT_EQ(testing::PrintToString(PrintedCase{"cut_in_trailer", 7}),
	    "cut_in_trailer");
	// A struct that several files share prints by its name too.
	EXPECT_EQ(testing::PrintToString(InputCase{"empty_file", {}, {}}),
	    "empty_file");
}

}  // namespace
