// The real program started with its XDG folders in shared sticky folders
// where another user laid traps first: a link in place of the data folder to
// a folder of the user's own, and in a log folder that was open to all, a
// link in place of the log to a file of the user's own. Run as root and as a
// plain user; without a display the program ends after its start-up, which
// is where it sets modes and opens the log. Nothing outside its own folders
// changes, and it says what it refused. Needs root, to plant another user's
// links and to run as the plain user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/mcp/test-support.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::own;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr uid_t kOther = 4254;  // who laid the traps
constexpr uid_t kUser = 4255;   // the plain user

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

TEST(PlantedFolders, TheStartRefusesTheTrapsAndChangesNothingOutside) {
  if (::getuid() != 0) GTEST_SKIP() << "planting another user's links needs root";
  mcp_testing::ProgramForOtherUsers reachable;
  for (uid_t runner : {uid_t{0}, kUser}) {
    SCOPED_TRACE(fmt::format("run as uid {}", runner));
    TempDir tmp;
    own(tmp.path(), 0, 0755);
    const fs::path home = tmp / "home", config = tmp / "config", data = tmp / "data", state = tmp / "state";
    for (const fs::path& shared : {config, data, state}) {
      fs::create_directory(shared);
      own(shared, 0, 01777);
    }
    fs::create_directory(home);
    own(home, runner, 0700);
    // The user's own files and folder, out of the program's way.
    const fs::path notes = home / "notes.txt", documents = home / "Documents";
    write_file(notes, "precious\n");
    own(notes, runner, 0644);
    fs::create_directory(documents);
    own(documents, runner, 0755);
    // The data folder: the other user's link to the user's folder.
    fs::create_directory_symlink(documents, data / "quorvane");
    own(data / "quorvane", kOther, 0);
    // The log folder, the user's but once open to all, and the other user's
    // link in it.
    fs::create_directory(state / "quorvane");
    own(state / "quorvane", runner, 0777);
    fs::create_symlink(notes, state / "quorvane/quorvane.log");
    own(state / "quorvane/quorvane.log", kOther, 0);
    // A key the user saved with too wide a mode, in their own folder.
    fs::create_directory(config / "quorvane");
    own(config / "quorvane", runner, 0755);
    write_file(config / "quorvane/claude-api-key", "sk-ant-mine\n");
    own(config / "quorvane/claude-api-key", runner, 0644);

    auto outcome = testing_support::run_captured(
        {"/usr/bin/setpriv", fmt::format("--reuid={}", runner), fmt::format("--regid={}", runner), "--clear-groups",
         reachable.path(), "toggle"},
        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + data.string(),
         "XDG_STATE_HOME=" + state.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp / "no-bus").string(),
         "PATH=/usr/bin:/bin"});

    EXPECT_EQ(outcome.status, 101) << outcome.err;
    EXPECT_NE(outcome.err.find(fmt::format("log: refused {}: it is a symbolic link; lines go to standard error only",
                                           (state / "quorvane/quorvane.log").string())),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(
                  fmt::format("data folder: refused {}: it is a symbolic link; the pages keep nothing on disk", (data / "quorvane").string())),
              std::string::npos)
        << outcome.err;
    // Still said: the start went on without the log file.
    EXPECT_NE(outcome.err.find("No graphical session was found"), std::string::npos) << outcome.err;

    EXPECT_EQ(read_file(notes), "precious\n");
    EXPECT_EQ(mode_of(notes), 0644u);
    EXPECT_EQ(mode_of(documents), 0755u);
    EXPECT_TRUE(fs::is_empty(documents));
    EXPECT_TRUE(fs::is_symlink(data / "quorvane"));
    EXPECT_TRUE(fs::is_symlink(state / "quorvane/quorvane.log"));
    // What is the user's own is made private.
    EXPECT_EQ(mode_of(state / "quorvane"), 0700u);
    EXPECT_EQ(mode_of(config / "quorvane"), 0700u);
    EXPECT_EQ(mode_of(config / "quorvane/claude-api-key"), 0600u);
  }
}

}  // namespace
