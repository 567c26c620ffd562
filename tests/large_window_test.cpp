// A zstd image made with the format's largest window, 2^31 bytes, over a
// content larger than it: some GiB written, so labelled "large".
#include <gtest/gtest.h>

#include "zstd_windows.h"

namespace {

TEST(LongWindow, OfTwoToThe31OverALargerContentIsDecoded)
{
	expect_long_window_decoded(LongWindowContent{31});
}

}  // namespace
