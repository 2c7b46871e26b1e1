#pragma once
// Checks of pictures taken in tests. A page that never drew is one colour, so
// a picture in which too few pixels differ from its top-left pixel is blank.
#include <gtest/gtest.h>

#include <span>

namespace testing_support {

// rgba: rows from the top, four bytes a pixel. A pixel differs when any
// channel, alpha included, is more than 16 away from the background's.
::testing::AssertionResult not_blank(std::span<const unsigned char> rgba, int width, int height,
                                     double min_share = 0.01);

}  // namespace testing_support
