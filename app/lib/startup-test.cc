/*
 * Checks the start-up steps that touch the user's files and environment: narrowing permissions,
 * choosing the GDK backend, moving a file between file systems and taking an AppImage out of the
 * download folder. The steps read process-wide variables and real paths, so the tests set
 * variables through ScopedEnv and build their trees in a TempDir. Each test arranges a state,
 * calls one lib function and then looks at modes, contents or variables on disk and in the
 * process.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/lib/lib.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// stat follows links, so a link reports the mode of its target. The mask keeps the sticky and
// set-id bits as well, which lets 01777 be compared whole. If stat fails, the zeroed struct yields
// 0 after the failure is recorded.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(StartupTest, PermissionsTouchOnlyOurOwnFoldersAndFiles) {
  TempDir dir;
  fs::create_directories(dir / "config/quorvane");
  fs::create_directories(dir / "data/quorvane");
  // Modes are set with chmod because those given at creation depend on the umask of whoever runs
  // the test.
  chmod((dir / "config/quorvane").c_str(), 0755);
  chmod((dir / "data/quorvane").c_str(), 0775);
  testing_support::write_file(dir / "config/quorvane/settings.json", "{}");
  chmod((dir / "config/quorvane/settings.json").c_str(), 0644);
  // A shared parent: a file placed directly in a folder that is not ours.
  fs::create_directories(dir / "shared");
  chmod((dir / "shared").c_str(), 01777);
  testing_support::write_file(dir / "shared/quorvane.log", "log");
  // Our folder's name on a link to a shared folder.
  fs::create_directories(dir / "state");
  fs::create_directory_symlink(dir / "shared", dir / "state/quorvane");

  // The first two paths name the same file, once directly and once through the link. The third is
  // the ordinary case, the fourth lacks its file but has its folder, and the fifth lacks both.
  lib::restrict_permissions({dir / "shared/quorvane.log", dir / "state/quorvane/quorvane.log",
                             dir / "config/quorvane/settings.json",
                             dir / "data/quorvane/history.jsonl", dir / "missing/quorvane/voice-fingerprint.json"});

  EXPECT_EQ(mode_of(dir / "config/quorvane"), 0700u);
  EXPECT_EQ(mode_of(dir / "config/quorvane/settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "data/quorvane"), 0700u);
  EXPECT_FALSE(fs::exists(dir / "data/quorvane/history.jsonl")) << "nothing is created";
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(mode_of(dir / "shared"), 01777u) << "a shared parent keeps its mode";
  // The log itself is narrowed although the folder around it is left as it was.
  EXPECT_EQ(mode_of(dir / "shared/quorvane.log"), 0600u);
}

TEST(StartupTest, WaylandSessionsGetTheX11BackendUnlessAskedOtherwise) {
  // A null pointer means the variable is unset, which differs from an empty string. In the fourth
  // row an empty QUORVANE_NATIVE_WAYLAND is enough to leave the backend unset, and in the last an
  // empty GDK_BACKEND counts as a choice and stays.
  struct Case {
    const char* wayland_display;
    const char* session_type;
    const char* gdk_backend;
    const char* native;
    const char* expected;
  } cases[] = {
      {"wayland-0", nullptr, nullptr, nullptr, "x11"},
      {nullptr, "wayland", nullptr, nullptr, "x11"},
      {"wayland-0", "wayland", "wayland", nullptr, "wayland"},
      {"wayland-0", "wayland", nullptr, "", nullptr},
      {nullptr, "x11", nullptr, nullptr, nullptr},
      {"wayland-0", nullptr, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    // All four variables are set again for each row, so a backend chosen in one row cannot leak
    // into the next.
    ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
    ScopedEnv backend("GDK_BACKEND", c.gdk_backend);
    ScopedEnv native("QUORVANE_NATIVE_WAYLAND", c.native);
    lib::choose_gdk_backend();
    const char* now = std::getenv("GDK_BACKEND");
    if (c.expected) {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, c.expected);
    } else {
      EXPECT_EQ(now, nullptr) << now;
    }
  }
}

TEST(StartupTest, MoveAcrossFileSystemsCopiesWithTheExecutableBit) {
  TempDir dir;
  // /dev/shm is a separate tmpfs on Linux: rename fails there with EXDEV.
  fs::path other = fs::path("/dev/shm") / ("quorvane-move-" + std::to_string(::getpid()));
  // create_directories returns false for a folder that already exists, so a leftover with the same
  // process id also skips the test.
  if (!fs::is_directory("/dev/shm") || !fs::create_directories(other)) GTEST_SKIP() << "no /dev/shm";
  testing_support::write_file(dir / "Quorvane.AppImage", "binary");
  chmod((dir / "Quorvane.AppImage").c_str(), 0755);
  // The returned value is an error: false means the file was moved, true that it was not.
  EXPECT_FALSE(lib::move_file(dir / "Quorvane.AppImage", other / "Quorvane.AppImage"));
  EXPECT_FALSE(fs::exists(dir / "Quorvane.AppImage"));
  EXPECT_EQ(testing_support::read_file(other / "Quorvane.AppImage"), "binary");
  EXPECT_EQ(mode_of(other / "Quorvane.AppImage"), 0755u);
  // A failed copy leaves nothing at the target.
  EXPECT_TRUE(lib::move_file(dir / "gone", other / "gone"));
  EXPECT_FALSE(fs::exists(other / "gone"));
  // This folder lies outside the TempDir, so it has to be removed by hand.
  fs::remove_all(other);
}

// The blocks share one home and build on each other: the second needs the v1 file that the first
// one moved.
TEST(StartupTest, AppImageLeavesTheDownloadsFolderOnce) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").c_str());
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Stuff/Incoming");
  // The Downloads folder is reached through a link.
  fs::create_directory_symlink(home / "Stuff/Incoming", home / "Downloads");
  testing_support::write_file(home / "Stuff/Incoming/Quorvane.AppImage", "v1");
  testing_support::write_file(home / "Elsewhere.AppImage", "x");

  {
    ScopedEnv image("APPIMAGE", (home / "Downloads/Quorvane.AppImage").c_str());
    lib::move_appimage_out_of_downloads();
    EXPECT_EQ(testing_support::read_file(home / "Applications/Quorvane.AppImage"), "v1");
    // The variable follows the file, so later readers of APPIMAGE get the path that exists now.
    EXPECT_STREQ(std::getenv("APPIMAGE"), (home / "Applications/Quorvane.AppImage").c_str());
  }
  {
    // An older copy started again from Downloads finds the target present.
    testing_support::write_file(home / "Stuff/Incoming/Quorvane.AppImage", "v0");
    ScopedEnv image("APPIMAGE", (home / "Downloads/Quorvane.AppImage").c_str());
    lib::move_appimage_out_of_downloads();
    // The present target wins: v1 is not overwritten by v0, and the copy in Downloads is left
    // where it is.
    EXPECT_EQ(testing_support::read_file(home / "Applications/Quorvane.AppImage"), "v1");
    EXPECT_TRUE(fs::exists(home / "Stuff/Incoming/Quorvane.AppImage"));
  }
  {
    ScopedEnv image("APPIMAGE", (home / "Elsewhere.AppImage").c_str());
    lib::move_appimage_out_of_downloads();
    EXPECT_TRUE(fs::exists(home / "Elsewhere.AppImage"));
    // A file straight in the home folder is not in the download folder, so it stays.
    EXPECT_FALSE(fs::exists(home / "Applications/Elsewhere.AppImage"));
  }
  {
    // user-dirs.dirs names another download folder.
    testing_support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n");
    fs::create_directories(home / "Elsewhere");
    testing_support::write_file(home / "Elsewhere/Q2.AppImage", "q2");
    // $HOME in the user-dirs value resolves to the temporary home, which makes Elsewhere the
    // download folder. The file keeps its own name, Q2.AppImage, at the target.
    ScopedEnv image("APPIMAGE", (home / "Elsewhere/Q2.AppImage").c_str());
    lib::move_appimage_out_of_downloads();
    EXPECT_EQ(testing_support::read_file(home / "Applications/Q2.AppImage"), "q2");
  }
}

}  // namespace
