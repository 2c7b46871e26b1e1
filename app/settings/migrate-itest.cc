// The move from the former name under a temporary home, with GNOME's settings
// kept in a keyfile there.
#include "app/settings/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/autostart.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Each test starts from an empty temporary home and calls run(), which does the two halves of the
// move in start-up order and returns what reached standard error. Members are built top to bottom,
// so dir has to precede home, and home the variables and paths made from it.
class Migrate : public ::testing::Test {
 protected:
  std::string run() {
    testing::internal::CaptureStderr();
    // The second half runs only when the first reports a change, so a run with nothing to move
    // leaves the autostart entry and the keybinding alone.
    if (settings::move_former_name()) settings::remake_former_entries();
    return testing::internal::GetCapturedStderr();
  }
  // How the moved list shows a path.
  std::string shown(const fs::path& p) {
    // Escapes just quotes and backslashes, which is enough for this home: it's "home" becomes it's
    // \"home\", the apostrophe unchanged.
    std::string out = "\"";
    for (char c : p.string()) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // The line the move prints is checked alone: log records (of the autostart
  // entry, of the keybinding) go here instead of standard error.
  testing_support::LogCapture log;
  TempDir dir;
  fs::path home = dir / "it's \"home\"";
  ScopedEnv home_env{"HOME", home.c_str()};
  // With the three XDG variables unset the lookups fall back to .config, .local/share and
  // .local/state under HOME, where the tests put their files.
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  // The new autostart entry and the keybinding command are both expected to start this path.
  ScopedEnv appimage{"APPIMAGE", "/opt/Quorvane.AppImage"};
  fs::path former_entry = home / ".config/autostart/dev.ostrimo.app.desktop";
  fs::path new_entry = home / ".config/autostart/com.quorvane.app.desktop";
};

TEST_F(Migrate, NothingToMovePrintsNothing) {
  fs::create_directories(home);
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(Migrate, MovesTheConfigurationDirectoryOnce) {
  write_file(home / ".config/ostrimo/settings.json", R"({"mode": "hold"})");
  EXPECT_EQ(run(), "quorvane: moved from ostrimo: [" + shown(home / ".config/quorvane") + "], autostart false\n");
  EXPECT_EQ(read_file(home / ".config/quorvane/settings.json"), R"({"mode": "hold"})");
  EXPECT_FALSE(fs::exists(home / ".config/ostrimo"));
  EXPECT_FALSE(fs::exists(new_entry));  // launch_at_login is off
  // The former directory is gone by now, so a second start finds nothing and prints nothing.
  EXPECT_EQ(run(), "");
}

// Each directory is decided by itself: data exists under both names and stays unmerged, while
// state still moves and is the one path in the list.
TEST_F(Migrate, LeavesAFormerDirectoryAloneWhenTheNewOneExists) {
  write_file(home / ".local/share/ostrimo/history.jsonl", "old");
  write_file(home / ".local/share/quorvane/history.jsonl", "new");
  write_file(home / ".local/state/ostrimo/ostrimo.log", "old log\n");
  EXPECT_EQ(run(), "quorvane: moved from ostrimo: [" + shown(home / ".local/state/quorvane") + "], autostart false\n");
  EXPECT_EQ(read_file(home / ".local/share/ostrimo/history.jsonl"), "old");
  EXPECT_EQ(read_file(home / ".local/share/quorvane/history.jsonl"), "new");
  // The log moved with its directory and took the new name.
  EXPECT_EQ(read_file(home / ".local/state/quorvane/quorvane.log"), "old log\n");
  EXPECT_FALSE(fs::exists(home / ".local/state/quorvane/ostrimo.log"));
}

TEST_F(Migrate, FormerAutostartEntryAlone) {
  write_file(former_entry, "[Desktop Entry]\nExec=/opt/ostrimo --autostart\n");
  // Already under the new name, so no directory moves; deleting the old entry alone makes the move
  // return true, hence the empty list.
  write_file(home / ".config/quorvane/settings.json", R"({"launch_at_login": true})");
  EXPECT_EQ(run(), "quorvane: moved from ostrimo: [], autostart true\n");
  EXPECT_FALSE(fs::exists(former_entry));
  EXPECT_EQ(read_file(new_entry), settings::autostart::autostart_entry_text());
  EXPECT_THAT(read_file(new_entry), testing::HasSubstr("Exec=/opt/Quorvane.AppImage --autostart\n"));
}

TEST_F(Migrate, RepointsTheGnomeKeybinding) {
  testing_support::require_program("gsettings");
  std::string path = std::string(shortcuts::kEntryBase) + "/custom0/";
  std::string schema = std::string(shortcuts::kEntrySchema) + ":" + path;
  for (auto [key, value] : {std::pair<std::string, std::string>{"name", "'Ostrimo dictation'"},
                            {"command", "'/opt/Ostrimo.AppImage toggle'"},
                            {"binding", "'<Super>d'"}}) {
    ASSERT_TRUE(shortcuts::run_gsettings({"set", schema, key, value}).ok());
  }
  ASSERT_TRUE(shortcuts::run_gsettings({"set", std::string(shortcuts::kListSchema), "custom-keybindings",
                                        "['" + path + "']"})
                  .ok());
  // The new binding can only come from this file once its directory has moved: Ctrl+Alt+D replaces
  // <Super>d as <Control><Alt>d.
  write_file(home / ".config/ostrimo/settings.json", R"({"shortcut": "Ctrl+Alt+D"})");
  EXPECT_THAT(run(), testing::EndsWith("], autostart false\n"));
  // gsettings prints strings in GVariant text form, so the single quotes are part of the expected
  // value.
  EXPECT_EQ(shortcuts::gnome_binding_key(path), "'/opt/Quorvane.AppImage toggle'");
  EXPECT_EQ(*shortcuts::run_gsettings({"get", schema, "binding"}), "'<Control><Alt>d'");
  EXPECT_EQ(*shortcuts::run_gsettings({"get", schema, "name"}), "'Quorvane dictation'");
}

}  // namespace
