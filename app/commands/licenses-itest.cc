// open_licenses with a stand-in xdg-open on PATH that records what it was
// given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/commands/bodies.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Runs body_open_licenses against a shell script named xdg-open that stands first on PATH. The
// script writes its arguments, environment and process id beside itself, and the tests poll for
// those files because the viewer is a separate process. The fixture points the home and data
// folders into a temporary directory and leaves APPDIR unset; single tests then override what they
// need.
constexpr const char* kStandIn = R"(#!/bin/sh
printf '%s\n' "$#" "$@" > "$(dirname "$0")/args.txt"
env > "$(dirname "$0")/env.txt"
echo $$ > "$(dirname "$0")/pid.txt"
)";

class OpenLicensesTest : public testing::Test {
 protected:
  OpenLicensesTest()
      : home_("HOME", dir_.path().c_str()),
        data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        appdir_("APPDIR", nullptr),
        path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()) {
    fs::create_directories(dir_ / "bin");
    testing_support::write_file(dir_ / "bin/xdg-open", kStandIn);
    // Without the execute bit the PATH search would not run the script.
    chmod((dir_ / "bin/xdg-open").c_str(), 0755);
    fs::create_directories(dir_ / "data/quorvane");
  }

  // Passes an empty app handle and an empty invocation, so these tests hold only while the body
  // needs neither.
  shell::CommandResult open() { return commands::body_open_licenses(lib::App{}, shell::Invocation{}); }

  // The shell creates the output file before anything is written to it, so a file that merely
  // exists may still be empty. Only text ending in a newline counts as complete; after the timeout
  // the result is empty and the caller's check fails.
  std::string recorded(const char* name, std::chrono::milliseconds timeout = 5s) {
    std::string text;
    bool complete = testing_support::eventually(
        [&] {
          text = fs::exists(dir_ / "bin" / name) ? testing_support::read_file(dir_ / "bin" / name) : "";
          return !text.empty() && text.back() == '\n';
        },
        timeout);
    return complete ? text : "";
  }

  TempDir dir_;
  ScopedEnv home_, data_, appdir_, path_;
};

TEST_F(OpenLicensesTest, CopiesTheNoticesAndOpensTheCopyWithACleanEnvironment) {
  fs::path target = dir_ / "data/quorvane/THIRD_PARTY_NOTICES.txt";
  testing_support::write_file(target, "an older copy that is longer than nothing at all");
  // Held in a vector so that the variables stay set past the loop and are still there when open()
  // runs.
  std::vector<std::unique_ptr<ScopedEnv>> dropped;
  for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONNOUSERSITE", "LD_LIBRARY_PATH",
                           "GI_TYPELIB_PATH", "GIO_MODULE_DIR", "GSETTINGS_SCHEMA_DIR", "GDK_PIXBUF_MODULE_FILE",
                           "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX", "GDK_BACKEND"}) {
    dropped.push_back(std::make_unique<ScopedEnv>(name, "/nowhere"));
  }
  ScopedEnv preload("LD_PRELOAD", "");
  ScopedEnv kept("QUORVANE_KEPT", "yes");

  auto result = open();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), nullptr);
  EXPECT_EQ(testing_support::read_file(target),
            testing_support::read_file(testing_support::source_dir() / "licenses/THIRD_PARTY_NOTICES.txt"))
      << "copied byte for byte, over the older copy";
  // The script prints the argument count and then one argument per line, so this also proves that
  // the path was the only argument.
  EXPECT_EQ(recorded("args.txt"), "1\n" + target.string() + "\n");
  std::string env = recorded("env.txt");
  EXPECT_NE(env.find("QUORVANE_KEPT=yes\n"), std::string::npos);
  // The newline in front ties each name to the start of a line, so "GTK_PATH=" would not match
  // inside a longer name such as "MY_GTK_PATH=".
  for (const char* name : {"PYTHONHOME=", "PYTHONPATH=", "LD_PRELOAD=", "LD_LIBRARY_PATH=", "GTK_PATH=",
                           "GDK_BACKEND=", "GDK_PIXBUF_MODULE_FILE=", "GSETTINGS_SCHEMA_DIR="}) {
    EXPECT_EQ(env.find(std::string("\n") + name), std::string::npos) << name;
  }
  // The viewer is reaped: no zombie stays behind.
  std::string pid = recorded("pid.txt");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  // An exited process keeps its /proc entry until its parent waits for it, so the entry going away
  // shows more than that the script ended.
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists("/proc/" + pid); }, 5s)) << "xdg-open was not reaped";
}

TEST_F(OpenLicensesTest, AnAppImageOpensItsOwnCopy) {
  fs::create_directories(dir_ / "appdir/usr/share/doc/quorvane");
  // The length is given because the text holds a zero byte; built from the bare literal, the
  // string would stop after "a". Reading back all four bytes shows that the copy does not treat
  // the notices as C text.
  testing_support::write_file(dir_ / "appdir/usr/share/doc/quorvane/THIRD_PARTY_NOTICES.txt", std::string("a\0b\n", 4));
  ScopedEnv appdir("APPDIR", (dir_ / "appdir").c_str());
  ASSERT_TRUE(open().ok());
  EXPECT_EQ(testing_support::read_file(dir_ / "data/quorvane/THIRD_PARTY_NOTICES.txt"), std::string("a\0b\n", 4));
}

// The cases build on each other: the second removes the data folder, and the third has to make it
// again before it can get as far as the failing xdg-open.
TEST_F(OpenLicensesTest, ErrorTexts) {
  {
    // An AppImage without its notices.
    ScopedEnv appdir("APPDIR", (dir_ / "empty").c_str());
    auto result = open();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "licences: " + (dir_ / "empty/usr/share/doc/quorvane/THIRD_PARTY_NOTICES.txt").string() +
                  ": No such file or directory");
  }
  {
    // The data folder is not made here, and nothing is opened.
    fs::remove_all(dir_ / "data/quorvane");
    auto result = open();
    ASSERT_FALSE(result.ok());
    // rfind with position 0 is a starts-with test: only the beginning of the message, up to the
    // source folder, is fixed here.
    EXPECT_EQ(result.error().rfind("licences: " + (testing_support::source_dir() / "licenses").string(), 0), 0u)
        << result.error();
    EXPECT_FALSE(fs::exists(dir_ / "data/quorvane"));
    EXPECT_FALSE(fs::exists(dir_ / "bin/args.txt"));
  }
  {
    fs::create_directories(dir_ / "data/quorvane");
    ScopedEnv path("PATH", (dir_ / "empty").c_str());
    auto result = open();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "xdg-open: No such file or directory");
    EXPECT_TRUE(fs::exists(dir_ / "data/quorvane/THIRD_PARTY_NOTICES.txt")) << "copied before xdg-open failed";
  }
}

}  // namespace
