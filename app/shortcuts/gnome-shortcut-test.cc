/*
 * Checks the parts of the GNOME keybinding code that only turn text into other text, so no
 * gsettings program or schema is needed. Lists are read from the notation gsettings prints and
 * written back in it, conflicts are filtered, and a result is turned into JSON.
 */
#include "app/shortcuts/gnome-shortcut.h"

#include <gtest/gtest.h>

namespace {

using shortcuts::escape_gvariant;
using shortcuts::format_gvariant_list;
using shortcuts::parse_gvariant_list;
using List = std::vector<std::string>;

// The @as prefix, blanks and either kind of quote are accepted. Empty elements are dropped, and a
// single string without brackets reads as a list of one.
TEST(GVariantText, ReadsStringArrays) {
  struct Case {
    const char* text;
    List items;
  };
  const Case cases[] = {
      {"@as []", {}},
      {"  @as  [ ]  ", {}},
      {"[]", {}},
      {"['']", {}},
      {"['<Control><Alt>space', '<Super>x']", {"<Control><Alt>space", "<Super>x"}},
      {"['/a/custom0/','/a/custom1/']", {"/a/custom0/", "/a/custom1/"}},
      {"[\"it's\"]", {"it's"}},
      {"'single'", {"single"}},
      {"['a\\'b']", {"a\\'b"}},  // escapes are kept as they stand
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gvariant_list(c.text), c.items) << c.text;
}

TEST(GVariantText, Writes) {
  EXPECT_EQ(escape_gvariant("Quorvane dictation"), "'Quorvane dictation'");
  EXPECT_EQ(escape_gvariant("it's a \\ path"), "'it\\'s a \\\\ path'");
  EXPECT_EQ(format_gvariant_list({}), "[]");
  EXPECT_EQ(format_gvariant_list({"/a/", "it's"}), "['/a/', 'it\\'s']");
  // A list read and written back keeps its backslashes byte for byte.
  std::string text = "['<Super>a\\\\b', '/p/custom0/']";
  // The text holds two backslashes. The reader keeps both and the list writer adds none, whereas
  // escape_gvariant, meant for raw text, would make four of them.
  EXPECT_EQ(format_gvariant_list(parse_gvariant_list(text)), text);
}

TEST(GVariantText, ConflictFilters) {
  EXPECT_EQ(shortcuts::drop_matching_bindings({"<control><ALT>space", "<Super>x"}, "<Control><Alt>space"),
            List{"<Super>x"});
  EXPECT_EQ(shortcuts::drop_custom_schema_lines({"org.gnome.settings-daemon.plugins.media-keys.custom-keybinding name",
                                                 "org.gnome.settings-daemon.plugins.media-keys screensaver"}),
            List{"org.gnome.settings-daemon.plugins.media-keys screensaver"});
}

// Compares the dumped text, so a change in the order of the fields fails too.
TEST(GnomeShortcutResult, JsonKeepsDeclaredOrder) {
  shortcuts::GnomeShortcutResult r{"/p/", "<Control>a", "q toggle", {"s k"}, true};
  EXPECT_EQ(shortcuts::to_json(r).dump(),
            R"({"path":"/p/","binding":"<Control>a","command":"q toggle","conflicts":["s k"],"conflicts_removed":true})");
}

}  // namespace
