#include "app/shortcuts/accelerator.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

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
      // Other single characters by their keysym names, as the recorder
      // writes them.
      {"Ctrl+[", "<Control>bracketleft", "CTRL+bracketleft"},
      {"Ctrl+Shift+!", "<Control><Shift>exclam", "CTRL+SHIFT+exclam"},
      {"Alt+\\", "<Alt>backslash", "ALT+backslash"},
      {"Ctrl+\xC3\x84", "<Control>adiaeresis", "CTRL+adiaeresis"},  // Ä
      {"Ctrl+\xC3\x9F", "<Control>ssharp", "CTRL+ssharp"},            // ß
      {"Ctrl+\xE2\x82\xAC", "<Control>EuroSign", "CTRL+EuroSign"},   // €
      {"Ctrl+\xE2\x82\xBF", "<Control>U20BF", "CTRL+U20BF"},         // ₿, no named keysym
      {"Ctrl+Q", "<Control>q", "CTRL+q"},
      {"Ctrl+7", "<Control>7", "CTRL+7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcuts::to_gnome_binding(c.text), c.gnome) << c.text;
    EXPECT_EQ(shortcuts::to_portal_trigger(c.text), c.portal) << c.text;
  }
}

// What GNOME does with a binding: GTK's parser must find a key in it. (A
// character without a keysym of its own, written U and its code, is read by
// X and xkbcommon but not by GTK.)
TEST(Accelerator, GtkReadsEachGnomeBindingAsAKey) {
  for (const char* text : {"Ctrl+[", "Ctrl+]", "Ctrl+!", "Ctrl+Alt+'", "Ctrl+`", "Ctrl+\xC3\x84", "Ctrl+\xC3\xA9",
                           "Ctrl+\xC3\x9F", "Ctrl+\xE2\x82\xAC", "Ctrl+Alt+Space", "Ctrl+;", "Super+F5", "Ctrl+KeyK",
                           "Ctrl+Digit1"}) {
    auto binding = shortcuts::to_gnome_binding(text);
    ASSERT_TRUE(binding) << text;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(binding->c_str(), &key, &mods);
    EXPECT_NE(key, 0u) << text << " written " << *binding;
    EXPECT_TRUE(mods & GDK_CONTROL_MASK || mods & GDK_SUPER_MASK) << text << " written " << *binding;
  }
}

// Entries written before keep the raw character; start-up knows them by it.
TEST(Accelerator, FormerGnomeNotation) {
  struct Case {
    const char* text;
    const char* former;
  };
  const Case cases[] = {
      {"Ctrl+[", "<Control>["},
      {"Ctrl+\xC3\x84", "<Control>\xC3\x84"},
      {"Ctrl+Alt+Space", "<Control><Alt>space"},
      {"Ctrl+Q", "<Control>q"},
      {"Ctrl+;", "<Control>semicolon"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortcuts::former_gnome_binding(c.text), c.former) << c.text;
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
