/*
 * Runs the controller's hold-back, voice-command and trimming rules on short literals; the rows
 * are compared with EXPECT macros, so one bad row does not hide the others.
 */
#include "app/controller/text.h"

#include <gtest/gtest.h>

namespace {

using controller::format_for_target;
using controller::hold_back_trailing_new;

TEST(HoldBackTrailingNew, OnlyWhileLive) {
  struct Case {
    const char* text;
    bool live;
    const char* now;
    const char* held;
  };
  // White space after the held word moves with it, so now and held joined give back the text in
  // every row. "renew" and "news" show that the whole last word must match.
  const Case cases[] = {
      {"Hello New", true, "Hello ", "New"},
      {"Hello new  ", true, "Hello ", "new  "},
      {"Hello NEW\u00a0", true, "Hello ", "NEW\u00a0"},
      {"new", true, "", "new"},
      {"Hello new", false, "Hello new", ""},
      {"Hello renew", true, "Hello renew", ""},
      {"Hello news ", true, "Hello news ", ""},
      {"new line", true, "new line", ""},
      {"", true, "", ""},
      {"   ", true, "   ", ""},
  };
  for (const Case& c : cases) {
    const auto split = hold_back_trailing_new(c.text, c.live);
    EXPECT_EQ(split.now, c.now) << c.text;
    EXPECT_EQ(split.held, c.held) << c.text;
  }
}

TEST(FormatForTarget, VoiceCommands) {
  struct Case {
    const char* text;
    bool terminal;
    const char* out;
  };
  // Two spaces between "new" and "line" make no command. Two commands in a row add up to two line
  // breaks, while a terminal gets a single space even for "new paragraph".
  const Case cases[] = {
      {"Hello new line world", false, "Hello\nworld"},
      {"Hello new paragraph. Next", false, "Hello\n\nNext"},
      {"Hello NEW Line, world", false, "Hello\nworld"},
      {"one new line!? two", false, "one\ntwo"},
      {"renew line stays", false, "renew line stays"},
      {"new  line stays", false, "new  line stays"},
      {"trailing new", false, "trailing new"},
      {"a new line", false, "a\n"},
      {"a new line new line b", false, "a\n\nb"},
      {"Hello new line world", true, "Hello world"},
      {"Hello new paragraph world", true, "Hello world"},
      {"tab\there\r\n", false, "tab\there\n"},
      {"tab\there\r\n", true, "tab here "},
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_for_target(c.text, c.terminal), c.out) << c.text;
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(controller::trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(controller::trim_end(" a \u2029"), " a");
  EXPECT_TRUE(controller::is_blank("\u2000\t"));
  // U+200B, the zero width space, lacks the White_Space property and so counts as text.
  EXPECT_FALSE(controller::is_blank("\u200b"));
}

}  // namespace
