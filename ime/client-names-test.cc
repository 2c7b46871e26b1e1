/*
 * Runs the name and text functions over tables of literal inputs and expected results. The rows go
 * through EXPECT_EQ, so a failing row is printed with its input and the later rows still run. Many
 * rows sit where two rules meet, such as the order of the suffixes or a control character inside a
 * run of breaks.
 */
#include "ime/client-names.h"

#include <gtest/gtest.h>

namespace {

using ime::client::app_name;
using ime::client::clean_text;
using ime::client::is_terminal;
using ime::client::skips_preedit;

TEST(ClientNames, AppName) {
  // Suffix order shows in these rows: "tool-bin.bin" loses ".bin" and then "-bin", while
  // "tool.py.wrapped" keeps ".py", which was tried before ".wrapped" went.
  const std::pair<const char*, const char*> cases[] = {
      {"gtk3-im:/usr/bin/Code", "code"},
      {"konsole", "konsole"},
      {"gtk3-im:a:b", "a:b"},
      {"gtk3-im:/opt/app/", ""},
      {"x:tool.py.wrapped", "tool.py"},
      {"x:tool.real.wrapped", "tool.real"},
      {"x:tool-bin.bin", "tool"},
      {"x:.py", ""},
      {"x:chromium-browser.bin", "chromium-browser"},
      {"Qt:/usr/lib/KITTY", "kitty"},
      {"x:\xc3\x89" "DIT", "\xc3\x89" "dit"},  // only ASCII letters are lowered
      {"", ""},
  };
  for (const auto& [client, name] : cases) EXPECT_EQ(app_name(client), name) << client;
}

TEST(ClientNames, SkipsPreedit) {
  const std::pair<const char*, bool> cases[] = {
      {"gtk3-im:/usr/bin/Code", true},
      {"x:chromium-browser.bin", true},
      {"QIBusInputContext", true},
      {"x:/usr/share/claude", true},
      {"x:code-oss", false},
      {"gtk3-im:gedit", false},
      {"", false},
  };
  for (const auto& [client, skips] : cases) EXPECT_EQ(skips_preedit(client), skips) << client;
}

TEST(ClientNames, IsTerminal) {
  struct Case {
    std::uint32_t purpose;
    const char* client;
    bool terminal;
  };
  // Purpose 10 decides even with an empty client, whereas 8 leaves the decision to the name. "XIM"
  // is false because the raw comparison is case-sensitive and the lowered name is not in the list.
  const Case cases[] = {
      {0, "gtk3-im:kitty", true},
      {0, "gtk3-im:KiTTy", true},
      {0, "xim", true},
      {0, "XIM", false},
      {10, "", true},
      {10, "gtk3-im:gedit", true},
      {0, "gtk3-im:/usr/libexec/gnome-terminal-server", true},
      {0, "cool-retro-term", true},
      {0, "gtk3-im:st", true},
      {0, "gtk3-im:stx", false},
      {0, "gtk3-im:gedit", false},
      {8, "gtk3-im:gedit", false},
      {0, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_terminal(c.purpose, c.client), c.terminal) << c.client;
}

TEST(ClientNames, CleanTextForTerminals) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb", "a b"},
      {"a\r\n\t\nb", "a b"},
      {"a\n\nb\n", "a b "},
      {"a\u2028\u2029b\u0085c", "a b c"},
      {"a\x01" "b\x7f" "c\u0090d", "abcd"},
      {"a\n\x1b\nb", "a b"},  // a removed control does not split a run
      {"\u00e9\u00a0x", "\u00e9\u00a0x"},
  };
  for (const auto& [text, cleaned] : cases) {
    // Either flag alone must give the same text.
    EXPECT_EQ(clean_text(text, true, false), cleaned) << text;
    EXPECT_EQ(clean_text(text, false, true), cleaned) << text;
  }
}

TEST(ClientNames, CleanTextForOtherFields) {
  // U+0085 is a control here and vanishes. The last row is the bytes C3 82 C2 A0, so neither a
  // continuation byte nor C2 before A0 may pass for a control.
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r\r\n", "a\nb\n\n"},
      {"a\tb\n\nc", "a\tb\n\nc"},
      {"a\x01\x0b\x0c\x7f" "b", "ab"},
      {"a\u0085b\u009fc", "abc"},
      {"a\u2028b", "a\u2028b"},
      {"\u00c2\u00a0", "\u00c2\u00a0"},
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(clean_text(text, false, false), cleaned) << text;
}

}  // namespace
