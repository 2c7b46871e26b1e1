/*
 * Decides whether a picture shows anything by comparing every pixel with the first one, which
 * stands for the background, and reports the counts when it fails.
 */
#include "tests/support/image-check.h"

#include <cstdlib>

namespace testing_support {

::testing::AssertionResult not_blank(std::span<const unsigned char> rgba, int width, int height, double min_share) {
  // Negative sizes count as zero, so the cast cannot turn them into huge numbers.
  std::size_t pixels = static_cast<std::size_t>(width > 0 ? width : 0) * static_cast<std::size_t>(height > 0 ? height : 0);
  if (pixels == 0 || rgba.size() < pixels * 4) {
    return ::testing::AssertionFailure() << "no picture (" << width << "x" << height << ", " << rgba.size() << " bytes)";
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int channel = 0; channel < 4; ++channel) {
      if (std::abs(rgba[i * 4 + channel] - rgba[channel]) > 16) {
        ++differing;
        break;
      }
    }
  }
  // With the default share of 0.01, a 100x100 picture needs 100 differing pixels; 99 give 0.0099
  // and fail.
  double share = static_cast<double>(differing) / static_cast<double>(pixels);
  if (share < min_share) {
    return ::testing::AssertionFailure() << "blank: " << differing << " of " << pixels
                                         << " pixels differ from the background, fewer than " << min_share * 100
                                         << "%";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing_support
