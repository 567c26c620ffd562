// The harness itself, where a fault would hide what a test shows.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct PrintedCase {
	const char *name;
	int value;
};
using named_case::operator<<;

TEST(Harness, PrintsACaseParameterAsItsName)
{
	EXPECT_EQ(testing::PrintToString(PrintedCase{"cut_in_trailer", 7}),
	    "cut_in_trailer");
}

}  // namespace
