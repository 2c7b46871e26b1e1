// A day's use of the real program: 300 dictations back to back with 100,000
// kept dictations and the settings window opened every 20. What it holds
// once the first 50 have settled what a dictation needs is what it holds
// after all 300, give or take a few MB.
#include <gtest/gtest.h>

#include "app/lib/dictation-soak.h"

namespace {

using lib::testing::DictationSoak;
using testing_support::TempDir;

constexpr int kSettled = 50;
constexpr int kDay = 300;
constexpr long kBoundKb = 20 * 1024;

TEST(ProgramDayMemory, ThreeHundredDictationsHoldWhatFiftyHeld) {
  TempDir dir;
  DictationSoak soak(dir);
  ASSERT_EQ(soak.start(), "");
  testing_support::ProcessMemory settled;
  while (soak.done() < kDay) {
    ASSERT_EQ(soak.dictate(), "");
    if (soak.done() == kSettled) settled = soak.memory().value();
  }
  const testing_support::ProcessMemory day = soak.memory().value();
  RecordProperty("rss_after_50_kb", std::to_string(settled.rss_kb));
  RecordProperty("rss_after_300_kb", std::to_string(day.rss_kb));
  EXPECT_LT(day.rss_kb - settled.rss_kb, kBoundKb)
      << "RSS " << settled.rss_kb << " kB after " << kSettled << " dictations, " << day.rss_kb << " kB after "
      << kDay << " (heap " << settled.heap_kb << " -> " << day.heap_kb << " kB, PSS " << settled.pss_kb << " -> "
      << day.pss_kb << " kB)";
  EXPECT_EQ(soak.quit(), "");
}

}  // namespace
