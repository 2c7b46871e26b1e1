// The GNOME keybinding through the real gsettings program, with the keyfile
// backend in a temporary configuration directory and GNOME's own schemas.
#include "app/shortcuts/gnome-shortcut.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/autostart.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using shortcuts::kEntryBase;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kListSchema(shortcuts::kListSchema);
const std::string kWm = "org.gnome.desktop.wm.keybindings";

// Builds the same text as the code under test, with its slash at the end: entry(1) is the base
// followed by /custom1/. Paths are compared as whole strings, so a lost slash would make an entry
// look free.
std::string entry(int n) { return std::string(kEntryBase) + "/custom" + std::to_string(n) + "/"; }
// The entry schema has no fixed path, so gsettings needs schema and path joined by a colon to
// reach one entry.
std::string entry_schema(const std::string& path) { return std::string(shortcuts::kEntrySchema) + ":" + path; }

// A stand-in for GNOME's mutter schema whose key holds a single string, the
// way some GNOME versions keep bindings.
const char kSingleStringSchema[] = R"(<schemalist>
  <schema id="org.gnome.mutter.keybindings" path="/org/gnome/mutter/keybindings/">
    <key name="toggle-tiled-left" type="s"><default>'&lt;control&gt;&lt;alt&gt;space'</default></key>
    <key name="toggle-tiled-right" type="s"><default>'&lt;Super&gt;Right'</default></key>
  </schema>
</schemalist>
)";

// Gives each test a private configuration directory and an extra schema directory, so bindings
// written here never reach the user's own settings. The other schemas come from the installed
// GNOME packages.
class Gsettings : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::require_program("gsettings");
    testing_support::require_program("glib-compile-schemas");
    fs::create_directories(schemas);
    write_file(schemas / "org.gnome.mutter.keybindings.gschema.xml", kSingleStringSchema);
    ASSERT_EQ(std::system(("glib-compile-schemas " + schemas.string()).c_str()), 0);
    auto listed = shortcuts::run_gsettings({"list-schemas"});
    ASSERT_TRUE(listed.ok()) << listed.error();
    if (listed->find(kListSchema) == std::string::npos) {
      testing_support::skip("GNOME's media-keys schema is missing (package gnome-settings-daemon-common)");
    }
  }

  // Returns the value as gsettings prints it, with quotes and escapes. A failed read is recorded
  // and gives an empty string, so the test goes on.
  std::string get(const std::string& schema, const std::string& key) {
    auto value = shortcuts::run_gsettings({"get", schema, key});
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::string();
  }
  // The value gsettings prints, read back as the string it stands for.
  std::string get_string(const std::string& schema, const std::string& key) {
    std::string text = get(schema, key);
    GVariant* v = g_variant_parse(G_VARIANT_TYPE_STRING, text.c_str(), nullptr, nullptr, nullptr);
    EXPECT_NE(v, nullptr) << text;
    if (!v) return {};
    std::string out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
  }
  // A failed ASSERT leaves only this helper. The calling test carries on with the failure
  // recorded.
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto done = shortcuts::run_gsettings({"set", schema, key, value});
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // Writes the three keys of entry n but does not list it; set_list has to follow before a search
  // can find it. The key differs by number, so entry 0 gets <Super>F1 and entry 2 gets <Super>F3.
  // The ownership cases also pass commands that count as ours.
  void add_foreign_entry(int n, const std::string& command) {
    set(entry_schema(entry(n)), "name", "'other'");
    set(entry_schema(entry(n)), "command", shortcuts::escape_gvariant(command));
    set(entry_schema(entry(n)), "binding", "'<Super>F" + std::to_string(n + 1) + "'");
  }
  // Replaces the whole list, which also drops paths that an earlier addition appended.
  void set_list(const std::vector<std::string>& paths) {
    set(kListSchema, "custom-keybindings", shortcuts::format_gvariant_list(paths));
  }

  TempDir dir;
  // Declared after the directory it lies in and before the variable that points to it, as members
  // are initialised in the order of declaration.
  fs::path schemas = dir / "schemas";
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ScopedEnv schema_dir{"GSETTINGS_SCHEMA_DIR", schemas.c_str()};
};

TEST_F(Gsettings, FirstEntryIsCustom0) {
  // An empty array has no element to show its type, so gsettings prints it with the @as prefix.
  EXPECT_EQ(get(kListSchema, "custom-keybindings"), "@as []");
  EXPECT_FALSE(shortcuts::find_gnome_binding());
  auto added = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/opt/Quorvane/quorvane", false);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->path, entry(0));
  EXPECT_EQ(added->binding, "<Control><Alt>space");
  EXPECT_EQ(added->command, "/opt/Quorvane/quorvane toggle");
  EXPECT_FALSE(added->conflicts_removed);
  std::string schema = entry_schema(entry(0));
  EXPECT_EQ(get(schema, "name"), "'Quorvane dictation'");
  EXPECT_EQ(get(schema, "binding"), "'<Control><Alt>space'");
  EXPECT_EQ(get(schema, "command"), "'/opt/Quorvane/quorvane toggle'");
  EXPECT_EQ(get(kListSchema, "custom-keybindings"), "['" + entry(0) + "']");

  auto found = shortcuts::find_gnome_binding();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, entry(0));
  EXPECT_EQ(found->binding, "<Control><Alt>space");
  // What comes back is the command, not the key combination, and still in the quotes that
  // gsettings prints.
  EXPECT_EQ(shortcuts::gnome_binding_key(entry(0)), "'/opt/Quorvane/quorvane toggle'");
}

// Numbers 0 and 2 are taken, so the new entry gets 1. Its path is appended, not sorted in, which
// gives the order 0, 2, 1.
TEST_F(Gsettings, NewEntryTakesTheFirstFreeNumber) {
  add_foreign_entry(0, "gnome-terminal");
  add_foreign_entry(2, "firefox --new-window");
  set_list({entry(0), entry(2)});
  auto added = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/usr/bin/quorvane", false);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->path, entry(1));
  EXPECT_EQ(get(kListSchema, "custom-keybindings"), "['" + entry(0) + "', '" + entry(2) + "', '" + entry(1) + "']");
  EXPECT_EQ(get(entry_schema(entry(0)), "command"), "'gnome-terminal'");
}

// An entry is ours when its command holds the present or former program name and the word toggle,
// whatever the case of the letters. The last two cases each lack one of the two.
TEST_F(Gsettings, OwnershipRule) {
  struct Case {
    const char* command;
    bool ours;
  };
  const Case cases[] = {
      {"/usr/bin/quorvane toggle", true},
      {"'/home/u/Applications/Quorvane.AppImage' TOGGLE", true},
      {"/opt/ostrimo/OSTRIMO Toggle", true},  // the former name
      {"/usr/bin/quorvane open", false},
      {"toggle-something-else", false},
  };
  for (const Case& c : cases) {
    // Both entries and the list are written anew for every case, because the addition below may
    // have overwritten entry 1 or listed entry 2. Once it is off the list, entry 2 counts as free
    // again, even though its keys are still stored.
    add_foreign_entry(0, "gnome-terminal");
    add_foreign_entry(1, c.command);
    set_list({entry(0), entry(1)});
    auto found = shortcuts::find_gnome_binding();
    EXPECT_EQ(found.has_value(), c.ours) << c.command;
    auto added = shortcuts::add_gnome_shortcut("Super+KeyD", "/usr/bin/quorvane", false);
    ASSERT_TRUE(added.ok()) << added.error();
    if (c.ours) {
      // Updated in place; the list stays as it was.
      EXPECT_EQ(added->path, entry(1)) << c.command;
      EXPECT_EQ(get(kListSchema, "custom-keybindings"), "['" + entry(0) + "', '" + entry(1) + "']");
    } else {
      EXPECT_EQ(added->path, entry(2)) << c.command;
      // An entry that is not ours keeps its command when a new one is added beside it.
      EXPECT_EQ(get_string(entry_schema(entry(1)), "command"), c.command);
    }
    EXPECT_EQ(get(entry_schema(added->path), "binding"), "'<Super>d'");
  }
}

// The path holds a blank, a single quote, a backslash and a dollar sign. The shell quoting comes
// first and puts a backslash before the last two; the GVariant quoting then wraps that result and
// has to vanish again when the value is read.
TEST_F(Gsettings, ProgramPathIsQuotedForTheShellAndForGVariant) {
  std::string program = "/home/u/it's a \\dir $HOME/quorvane";
  auto added = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", program, false);
  ASSERT_TRUE(added.ok()) << added.error();
  std::string expected = "\"/home/u/it's a \\\\dir \\$HOME/quorvane\" toggle";
  EXPECT_EQ(added->command, expected);
  EXPECT_EQ(get_string(entry_schema(added->path), "command"), expected);
  // GNOME splits the command the way GLib's shell parser does.
  gchar** argv = nullptr;
  // Splitting the command must give back the exact path and one argument, with $HOME not expanded.
  ASSERT_TRUE(g_shell_parse_argv(expected.c_str(), nullptr, &argv, nullptr));
  ASSERT_NE(argv[0], nullptr);
  EXPECT_EQ(std::string(argv[0]), program);
  EXPECT_STREQ(argv[1], "toggle");
  EXPECT_EQ(argv[2], nullptr);
  g_strfreev(argv);
  // A later search still recognises it.
  auto found = shortcuts::find_gnome_binding();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, added->path);
}

// The shortcut is converted before the first gsettings call, so the error names the shortcut and
// not the program that cannot be found.
TEST_F(Gsettings, ShortcutWithoutKeyWritesNothing) {
  ScopedEnv path("PATH", (dir / "empty").c_str());  // any gsettings call would fail differently
  auto added = shortcuts::add_gnome_shortcut("Ctrl+Alt", "/usr/bin/quorvane", false);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "cannot convert shortcut \"Ctrl+Alt\"");
}

TEST_F(Gsettings, ConflictsAreFoundAndRemovedOnRequest) {
  set(kWm, "switch-input-source", "['<Control><Alt>space', '<Super>x']");
  set(kWm, "activate-window-menu", "['<control><alt>SPACE']");
  set(kListSchema, "screensaver", "['<Control><Alt>space']");

  // Without the removal flag conflicts are only reported, and the entry is added all the same. The
  // names follow the order in which the schemas are searched, then the order of the gsettings
  // listing, not the order in which the keys were set above.
  auto found = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/usr/bin/quorvane", false);
  ASSERT_TRUE(found.ok()) << found.error();
  // Our own entry never counts; the mutter stand-in holds a single string.
  EXPECT_THAT(found->conflicts, ElementsAre(kWm + " activate-window-menu", kWm + " switch-input-source",
                                            "org.gnome.mutter.keybindings toggle-tiled-left",
                                            kListSchema + " screensaver"));
  EXPECT_FALSE(found->conflicts_removed);
  EXPECT_EQ(get(kWm, "switch-input-source"), "['<Control><Alt>space', '<Super>x']");

  // The second call finds the entry of the first one and updates it, hence the same path. The
  // conflicts are still there because the first call left them alone.
  auto removed = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/usr/bin/quorvane", true);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed->conflicts, found->conflicts);  // the list names what was removed
  EXPECT_TRUE(removed->conflicts_removed);
  EXPECT_EQ(removed->path, found->path);
  // Only the matching element goes; other bindings of the same action stay. A list that loses its
  // last element is written as [] and read back as @as [].
  EXPECT_EQ(get(kWm, "switch-input-source"), "['<Super>x']");
  EXPECT_EQ(get(kWm, "activate-window-menu"), "@as []");
  EXPECT_EQ(get(kListSchema, "screensaver"), "@as []");
  // A key that holds a single string cannot take a list, so it is cleared to an empty string. Its
  // neighbour with another binding is untouched.
  EXPECT_EQ(get("org.gnome.mutter.keybindings", "toggle-tiled-left"), "''");
  EXPECT_EQ(get("org.gnome.mutter.keybindings", "toggle-tiled-right"), "'<Super>Right'");
  // The removal must not clear the entry that was just written, although it holds the very same
  // binding.
  EXPECT_EQ(get(entry_schema(found->path), "binding"), "'<Control><Alt>space'");

  auto again = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/usr/bin/quorvane", true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->conflicts.empty());
}

// An entry that an earlier version wrote with the raw character, which
// GNOME reads as no key, is known at start-up and written again; one that
// is as it should be is left alone. In the C locale, as for a session with
// no LANG, gsettings prints a non-ASCII character as '?' unless told its
// output is UTF-8.
TEST_F(Gsettings, StartUpFindsTheEntriesToWriteAgain) {
  ScopedEnv no_lang{"LANG", nullptr};
  ScopedEnv c_locale{"LC_ALL", "C"};
  // With no entry in the list there is nothing to write again, even for a program that moves.
  EXPECT_FALSE(shortcuts::stale_gnome_entry("Ctrl+[", "/usr/bin/quorvane", true)) << "no entry";
  ASSERT_TRUE(shortcuts::add_gnome_shortcut("Ctrl+[", "/usr/bin/quorvane", false).ok());
  std::string schema = entry_schema(entry(0));
  EXPECT_EQ(get_string(schema, "binding"), "<Control>bracketleft");
  // The entry just written has the present key name and the present program path, so neither
  // reason applies.
  EXPECT_FALSE(shortcuts::stale_gnome_entry("Ctrl+[", "/usr/bin/quorvane", true));

  struct Case {
    const char* written;
    const char* shortcut;
    const char* program;
    bool program_moves;
    std::optional<std::string> stale;
  };
  // The stored command stays /usr/bin/quorvane toggle through all cases; only the binding is
  // rewritten. The AppImage path is therefore missing from it in the last two, and this counts
  // only where the program moves.
  const Case cases[] = {
      {"<Control>[", "Ctrl+[", "/usr/bin/quorvane", false, "writing <Control>[ as <Control>bracketleft"},
      {"<Control>\xC3\x84", "Ctrl+\xC3\x84", "/usr/bin/quorvane", false,
       "writing <Control>\xC3\x84 as <Control>adiaeresis"},
      // The user's own change in GNOME's settings is not undone.
      {"<Super>F9", "Ctrl+[", "/usr/bin/quorvane", false, std::nullopt},
      {"<Control><Alt>space", "Ctrl+Alt+Space", "/usr/bin/quorvane", false, std::nullopt},
      {"<Control><Alt>space", "Ctrl+Alt+Space", "/opt/Quorvane.AppImage", true,
       "pointing it at /opt/Quorvane.AppImage"},
      {"<Control><Alt>space", "Ctrl+Alt+Space", "/opt/Quorvane.AppImage", false, std::nullopt},
  };
  for (const Case& c : cases) {
    set(schema, "binding", shortcuts::escape_gvariant(c.written));
    EXPECT_EQ(shortcuts::stale_gnome_entry(c.shortcut, c.program, c.program_moves), c.stale) << c.written;
  }

  // The search for the path in the stored command works on what gsettings prints. If the ü came
  // back as '?', the path would not be found and the entry would look stale at every start.
  const std::string moved = "/home/j\xC3\xBCrgen/Quorvane.AppImage";
  ASSERT_TRUE(shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", moved, false).ok());
  EXPECT_EQ(shortcuts::stale_gnome_entry("Ctrl+Alt+Space", moved, true), std::nullopt) << "a path that is not ASCII";
}

// At every start: gsettings runs only where an entry can be stale, for a
// program that moves (an AppImage) or a shortcut whose key earlier versions
// wrote otherwise. A stand-in first on PATH notes each run.
TEST(GnomeEntryAtStart, ReadsTheBindingsOnlyWhereAnEntryCanBeStale) {
  TempDir dir;
  const fs::path calls = dir / "calls";
  write_file(dir / "bin/gsettings", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  fs::permissions(dir / "bin/gsettings", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  ScopedEnv on_path{"PATH", path.c_str()};
  struct Case {
    const char* shortcut;
    bool program_moves;
    bool reads;
  };
  // The bracket and Ä are keys whose former and present GNOME names differ, so a plain program has
  // to look. Space and F9 read the same in both, and only a moving program makes the last case
  // look.
  const Case cases[] = {
      {"Ctrl+Alt+Space", false, false},
      {"Ctrl+Shift+F9", false, false},
      {"Ctrl+[", false, true},
      {"Ctrl+\xC3\x84", false, true},
      {"Ctrl+Alt+Space", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcut);
    // Removed before each case, so that the file exists only if this case ran the program.
    fs::remove(calls);
    EXPECT_FALSE(shortcuts::stale_gnome_entry(c.shortcut, "/usr/bin/quorvane", c.program_moves));
    EXPECT_EQ(fs::exists(calls), c.reads) << (fs::exists(calls) ? testing_support::read_file(calls) : "");
  }
}

// A gsettings run that fails is reported with its arguments and the program's own message; one
// that cannot start, with the system's reason.
TEST_F(Gsettings, FailuresAreReadyToShow) {
  auto bad = shortcuts::run_gsettings({"get", "org.example.missing", "key"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), testing::StartsWith("gsettings get org.example.missing key: "));
  EXPECT_THAT(bad.error(), HasSubstr("org.example.missing"));

  ScopedEnv path("PATH", (dir / "empty").c_str());
  EXPECT_EQ(shortcuts::run_gsettings({"get", kListSchema, "custom-keybindings"}).error(),
            "gsettings: No such file or directory");
  // Searches have no error to return: a list that cannot be read gives no binding, and a schema
  // that cannot be listed gives no conflicts. Only the addition passes the error on.
  EXPECT_FALSE(shortcuts::find_gnome_binding());
  auto added = shortcuts::add_gnome_shortcut("Ctrl+Alt+Space", "/usr/bin/quorvane", false);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "gsettings: No such file or directory");
  EXPECT_TRUE(shortcuts::find_conflicts("<Control><Alt>space").empty());
}

}  // namespace
