// The entry as a desktop launches it: GLib's desktop-entry reader and launcher
// run the program named on the Exec= line.
#include "app/settings/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(AutostartEntry, LaunchesProgramsWithAwkwardPaths) {
  const char* folders[] = {"plain", "My Apps", "100% done", "back\\slash", "quote\"dollar$tick`", "it's"};
  for (const char* folder : folders) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    fs::path program = dir / folder / "quorvane";
    fs::path seen = dir / "seen";
    write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" + seen.string() + "'\n");
    chmod(program.c_str(), 0755);
    ScopedEnv appimage("APPIMAGE", program.c_str());
    ASSERT_TRUE(settings::autostart::set_autostart(true).ok());

    fs::path entry = settings::autostart::autostart_entry_path();
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << folder << ":\n" << read_file(entry);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << folder << ": " << (error ? error->message : "") << "\n" << read_file(entry);
    g_object_unref(info);
    // The file exists from the moment the shell opens it, before printf writes.
    const std::string expected = program.string() + "|--autostart";
    EXPECT_TRUE(testing_support::eventually([&] { return read_file(seen) == expected; }))
        << folder << ": " << read_file(seen);
  }
}

}  // namespace
