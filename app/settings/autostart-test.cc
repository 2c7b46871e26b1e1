#include "app/settings/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
namespace autostart = settings::autostart;
using testing::ElementsAre;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ShellQuote, Words) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  const Case cases[] = {
      {"/opt/Quorvane-1.2_x86+64/quorvane.AppImage", "/opt/Quorvane-1.2_x86+64/quorvane.AppImage"},
      {"", ""},
      {"/a b", "\"/a b\""},
      {"/a,b", "\"/a,b\""},
      {"/a:b", "\"/a:b\""},
      {"/Programme/Qu\xC3\xB6rvane", "\"/Programme/Qu\xC3\xB6rvane\""},
      {"/a$HOME", "\"/a\\$HOME\""},
      {"/a\\b\"c`d", "\"/a\\\\b\\\"c\\`d\""},
      {"/it's", "\"/it's\""},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::shell_quote(c.word), c.quoted) << c.word;
}

TEST(DesktopExecQuote, Words) {
  struct Case {
    const char* word;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/quorvane/quorvane", "/opt/quorvane/quorvane"},
      {"/home/u/My Apps/Quorvane.AppImage", "\"/home/u/My Apps/Quorvane.AppImage\""},
      {"/home/u/100%/quorvane", "\"/home/u/100%%/quorvane\""},
      // A backslash is escaped for the quotes, then again for the value.
      {"/home/u/a\\b/quorvane", "\"/home/u/a\\\\\\\\b/quorvane\""},
      {"/a\"b$c`d", "\"/a\\\\\"b\\\\$c\\\\`d\""},
      {"/a\tb", "\"/a\\tb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::desktop_exec_quote(c.word), c.exec) << c.word;
}

TEST(ExecPath, AppImageOrTheRunningProgram) {
  {
    ScopedEnv appimage("APPIMAGE", "/home/u/Quorvane.AppImage");
    EXPECT_EQ(autostart::exec_path(), "/home/u/Quorvane.AppImage");
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ScopedEnv empty("APPIMAGE", "");
  EXPECT_EQ(autostart::exec_path(), self);
  ScopedEnv unset("APPIMAGE", nullptr);
  EXPECT_EQ(autostart::exec_path(), self);
}

TEST(ExecCommand, PercentInThePathGoesThroughTheShell) {
  {
    ScopedEnv appimage("APPIMAGE", "/a b/quorvane");
    EXPECT_EQ(autostart::exec_command(), "\"/a b/quorvane\"");
  }
  ScopedEnv appimage("APPIMAGE", "/x/100% done/quorvane");
  EXPECT_EQ(autostart::exec_command(), R"(sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/x/100%% done/quorvane")");
}

class Entries : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv appimage{"APPIMAGE", "/home/u/My Apps/Quorvane.AppImage"};
  fs::path autostart_file = dir / ".config/autostart/com.quorvane.app.desktop";
  fs::path menu_file = dir / ".local/share/applications/com.quorvane.app.desktop";
  fs::path icons = dir / ".local/share/icons/hicolor";
};

TEST_F(Entries, TextsAndPaths) {
  EXPECT_EQ(autostart::autostart_entry_path(), autostart_file);
  EXPECT_EQ(autostart::app_menu_entry_path(), menu_file);
  EXPECT_EQ(autostart::autostart_entry_text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Comment=Local dictation. Talk, and it types.\n"
            "Exec=\"/home/u/My Apps/Quorvane.AppImage\" --autostart\n"
            "Icon=quorvane\n"
            "Terminal=false\n"
            "NoDisplay=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-GNOME-Autostart-Delay=2\n");
  EXPECT_EQ(autostart::app_menu_entry_text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Comment=Local dictation. Talk, and it types.\n"
            "Exec=\"/home/u/My Apps/Quorvane.AppImage\"\n"
            "Icon=quorvane\n"
            "Terminal=false\n"
            "StartupWMClass=Quorvane\n"
            "Categories=Utility;Accessibility;\n"
            "Keywords=dictation;speech;voice;\n");
}

TEST_F(Entries, SetAutostartWritesAndRemoves) {
  LogCapture log;
  ASSERT_TRUE(autostart::set_autostart(false).ok());
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(autostart::autostart_entry_exists());

  ASSERT_TRUE(autostart::set_autostart(true).ok());  // makes the directory
  EXPECT_EQ(read_file(autostart_file), autostart::autostart_entry_text());
  EXPECT_TRUE(autostart::autostart_entry_exists());
  ASSERT_TRUE(autostart::set_autostart(false).ok());
  EXPECT_FALSE(fs::exists(autostart_file));
  EXPECT_THAT(log.messages(), ElementsAre("autostart entry written: " + autostart_file.string(), "autostart entry removed"));
}

TEST_F(Entries, SetAutostartFailuresAreReadyToShow) {
  fs::create_directories(autostart_file);  // a directory where the file goes
  auto written = autostart::set_autostart(true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "write " + autostart_file.string() + ": Is a directory");
  write_file(autostart_file / "x", "");
  auto removed = autostart::set_autostart(false);
  ASSERT_FALSE(removed.ok());
  EXPECT_THAT(removed.error(), testing::StartsWith("remove " + autostart_file.string() + ": "));
}

TEST_F(Entries, AppMenuEntryWithIcons) {
  ASSERT_TRUE(autostart::write_app_menu_entry().ok());
  EXPECT_EQ(read_file(menu_file), autostart::app_menu_entry_text());
  for (int size : {32, 128, 256}) {
    std::string png = read_file(icons / fmt::format("{}x{}/apps/quorvane.png", size, size));
    ASSERT_GT(png.size(), 24u) << size;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // IHDR: width and height, big-endian.
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), size);
    EXPECT_EQ(be32(20), size);
  }
  fs::remove_all(icons / "128x128");
  write_file(icons / "128x128", "a file in the way");
  auto blocked = autostart::write_app_menu_entry();
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), testing::StartsWith("create " + (icons / "128x128/apps").string() + ": "));
}

TEST_F(Entries, FileDiffers) {
  fs::path f = dir / "f";
  EXPECT_FALSE(autostart::file_differs(f, "wanted"));  // missing
  write_file(f, "wanted");
  EXPECT_FALSE(autostart::file_differs(f, "wanted"));
  EXPECT_TRUE(autostart::file_differs(f, "wanted\n"));
  write_file(f, "caf\xE9");
  EXPECT_FALSE(autostart::file_differs(f, "wanted"));  // not UTF-8
}

TEST_F(Entries, RefreshRewritesOnlyWhatExistsAndDiffers) {
  LogCapture log;
  ASSERT_TRUE(autostart::refresh_entries().ok());
  EXPECT_FALSE(fs::exists(dir / ".config"));
  EXPECT_FALSE(fs::exists(dir / ".local"));  // not even the icons
  EXPECT_TRUE(log.records().empty());

  write_file(autostart_file, "[Desktop Entry]\nExec=/old/place/quorvane --autostart\n");
  ASSERT_TRUE(autostart::refresh_entries().ok());
  EXPECT_EQ(read_file(autostart_file), autostart::autostart_entry_text());
  EXPECT_FALSE(fs::exists(menu_file));
  EXPECT_THAT(log.messages(), ElementsAre("autostart entry written: " + autostart_file.string()));

  write_file(menu_file, "[Desktop Entry]\nExec=/old/place/quorvane\n");
  ASSERT_TRUE(autostart::refresh_entries().ok());
  EXPECT_EQ(read_file(menu_file), autostart::app_menu_entry_text());
  EXPECT_TRUE(fs::exists(icons / "256x256/apps/quorvane.png"));
  EXPECT_EQ(log.messages().back(), "app menu entry written: " + menu_file.string());

  std::size_t logged = log.records().size();
  ASSERT_TRUE(autostart::refresh_entries().ok());
  EXPECT_EQ(log.records().size(), logged);  // both up to date: nothing written
}

}  // namespace
