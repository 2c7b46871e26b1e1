#include "app/shortcuts/accelerator.h"

#include <gtest/gtest.h>

namespace {

using shortcuts::Accelerator;

TEST(Accelerator, Conversions) {
  struct Case {
    const char* text;
    std::optional<std::string> gnome;
    std::optional<std::string> portal;
  };
  const Case cases[] = {
      {"Ctrl+Alt+Space", "<Control><Alt>space", "CTRL+ALT+space"},
      {" ctrl + alt + space ", "<Control><Alt>space", "CTRL+ALT+space"},
      {"Ctrl+Shift+Space", "<Control><Shift>space", "CTRL+SHIFT+space"},
      {"Meta+Enter", "<Super>Return", "LOGO+Return"},
      {"Cmd+Option+KeyK", "<Alt><Super>k", "ALT+LOGO+k"},
      {"Shift+Ctrl+F5", "<Control><Shift>F5", "CTRL+SHIFT+F5"},
      {"Ctrl+f12", "<Control>F12", "CTRL+F12"},
      {"Ctrl+F256", "<Control>F256", "CTRL+F256"},
      {"Ctrl+f0", "<Control>F0", "CTRL+F0"},
      {"Ctrl+Alt", std::nullopt, std::nullopt},
      {"Ctrl++", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Alt+A+B", "<Alt>b", "ALT+b"},
      {"Ctrl+Digit1", "<Control>1", "CTRL+1"},
      {"Ctrl+Digit", "<Control>", "CTRL+"},
      {"Super+ArrowUp", "<Super>ArrowUp", "LOGO+ArrowUp"},
      {"Ctrl+;", "<Control>semicolon", "CTRL+semicolon"},
      {"Ctrl+Semicolon", "<Control>semicolon", "CTRL+semicolon"},
      {"CmdOrCtrl+Win+Control+Esc", "<Control><Super>Escape", "CTRL+LOGO+Escape"},
      {"Logo+PageDown", "<Super>Page_Down", "LOGO+Page_Down"},
      {"Ctrl+\xE3\x80\x80KeyA\xC2\xA0", "<Control>a", "CTRL+a"},  // Unicode blanks are trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcuts::to_gnome_binding(c.text), c.gnome) << c.text;
    EXPECT_EQ(shortcuts::to_portal_trigger(c.text), c.portal) << c.text;
  }
}

TEST(Accelerator, ParseKeepsTheKeyAsWritten) {
  auto acc = shortcuts::parse_accelerator("shift+SHIFT+ Pause +alt");
  ASSERT_TRUE(acc);
  EXPECT_EQ(*acc, (Accelerator{.key = "Pause", .alt = true, .shift = true}));
}

TEST(Accelerator, KeyNames) {
  struct Case {
    const char* key;
    const char* name;
  };
  const Case cases[] = {
      {"KeyA", "a"},       {"Keys", "s"},          {"KeyAB", "KeyAB"},     {"Digit7", "7"},
      {",", "comma"},      {"-", "minus"},            {".", "period"},        {"/", "slash"},
      {"=", "equal"},      {"X", "x"},                {"Escape", "Escape"},   {"ESC", "Escape"},
      {"Tab", "Tab"},      {"Return", "Return"},      {"backspace", "BackSpace"},
      {"PageUp", "Page_Up"}, {"ScrollLock", "Scroll_Lock"}, {"Insert", "Insert"}, {"Delete", "Delete"},
      {"Home", "Home"},    {"END", "End"},            {"F24", "F24"},         {"f05", "F05"},
      {"F", "f"},          {"Fn", "Fn"},              {"NumpadAdd", "NumpadAdd"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shortcuts::key_name(c.key), c.name) << c.key;
}

}  // namespace
