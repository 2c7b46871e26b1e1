// Tests run outside the desktop session of whoever runs them: GoogleTest
// programs through their main, other test programs through
// run-without-session.
#include "tests/support/session-environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Captured;
using testing_support::run_captured;

// A user's live session, as a desktop test would find it.
const std::vector<std::string> kSession = {
    "DISPLAY=:0",
    "WAYLAND_DISPLAY=wayland-0",
    "XAUTHORITY=/home/user/.Xauthority",
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
    "IBUS_ADDRESS=unix:abstract=/tmp/dbus-user",
    "IBUS_ADDRESS_FILE=/home/user/.config/ibus/bus/machine-unix-0",
    "GTK_IM_MODULE=ibus",
    "QT_IM_MODULE=ibus",
    "XMODIFIERS=@im=ibus",
    "XDG_CONFIG_HOME=/home/user/.config",
    "XDG_DATA_HOME=/home/user/.local/share",
    "XDG_RUNTIME_DIR=/run/user/1000",
    "XDG_CURRENT_DESKTOP=GNOME",
    "QUORVANE_MODELS_DIR=/home/user/models",
    "QUORVANE_IME_ENGINE=/home/user/engine.py",
    "HOME=/home/user",
};

// Cuts at the first '=', so "XMODIFIERS=@im=ibus" gives "XMODIFIERS"; an entry with no '=' comes
// back whole.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment with the session above and CI as given.
std::vector<std::string> session_environment(const char* ci = nullptr) {
  std::vector<std::string> env;
  for (const std::string& entry : testing_support::current_environment()) {
    // The caller's own CI is dropped, so the cases start alike on a desk and on a CI machine. With
    // ci null the child sees no CI at all.
    if (name_of(entry) != "CI") env.push_back(entry);
  }
  env.insert(env.end(), kSession.begin(), kSession.end());
  env.push_back("QUORVANE_TEST_VERBOSE=1");
  if (ci) env.push_back(std::string("CI=") + ci);
  return env;
}

std::string run_without_session() { return (testing_support::binary_dir() / "tests/run-without-session").string(); }

// Splits each line at its first '=', so a value may hold further ones. Lines without '=' are
// dropped, and a name printed twice keeps its last value.
std::map<std::string, std::string> printed_environment(const std::string& out) {
  std::map<std::string, std::string> env;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find('='); at != std::string::npos) env[line.substr(0, at)] = line.substr(at + 1);
  }
  return env;
}

TEST(SessionEnvironmentTest, OtherTestProgramsRunWithoutTheSession) {
  // The shell looks into HOME itself, because the folder exists only while the child runs. It
  // reports an empty folder as one more NAME=value line, which lands in the same map as the output
  // of env.
  Captured run = run_captured({run_without_session(), "QUORVANE_PROGRAM=/opt/quorvane", "/bin/sh", "-c",
                               "env; [ -d \"$HOME\" ] && [ -z \"$(ls -A \"$HOME\")\" ] && echo EMPTY_HOME=yes"},
                              session_environment());
  ASSERT_EQ(run.status, 0) << run.err;
  auto env = printed_environment(run.out);
  for (const std::string& entry : kSession) {
    // HOME is replaced, not removed, so it has its own checks below.
    if (name_of(entry) != "HOME") {
      EXPECT_FALSE(env.contains(name_of(entry))) << entry;
    }
  }
  EXPECT_NE(env["HOME"], "/home/user");
  EXPECT_EQ(env["EMPTY_HOME"], "yes") << "HOME is not a fresh folder";
  // The wrapper has ended by now, so this checks the cleanup and not the folder's creation.
  EXPECT_FALSE(fs::exists(env["HOME"])) << "the home outlived the run";
  // leave_session() removes names that start with QUORVANE_, so an assignment on the command line
  // has to reach the program in spite of that prefix.
  EXPECT_EQ(env["QUORVANE_PROGRAM"], "/opt/quorvane") << "what the command line sets is kept";
  EXPECT_EQ(env["QUORVANE_TEST_VERBOSE"], "1") << "the test run's own switch is kept";
}

// Disabled because it holds only in a prepared child: GoogleTestProgramsRunWithoutTheSession
// starts this same program with the session planted and selects this test.
TEST(SessionEnvironmentTest, DISABLED_SeesNoSession) {
  for (const std::string& entry : kSession) {
    if (name_of(entry) != "HOME") {
      EXPECT_EQ(std::getenv(name_of(entry).c_str()), nullptr) << entry;
    }
  }
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home), "/home/user");
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(SessionEnvironmentTest, GoogleTestProgramsRunWithoutTheSession) {
  // /proc/self/exe starts this test program again. The filter alone would not run the test, since
  // its DISABLED_ prefix keeps it out without the first flag.
  Captured run = run_captured({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=SessionEnvironmentTest.DISABLED_SeesNoSession"},
                              session_environment());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // GoogleTest also exits with 0 when a filter matches nothing, so the count proves that the test
  // really ran.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(SessionEnvironmentTest, DISABLED_SkipsThroughGoogleTest) { GTEST_SKIP() << "a missing prerequisite"; }
// Unlike GTEST_SKIP, this way of skipping ends the program with kSkipExitCode, as the table below
// expects.
TEST(SessionEnvironmentTest, DISABLED_SkipsThroughSupport) { testing_support::skip("a missing prerequisite"); }

// Outside CI a skip keeps its usual status: 77 from a wrapped program, 0 from GTEST_SKIP. With CI
// set to exactly "true" each of these becomes 1, while "false" changes nothing. A real failure
// such as exit 3 keeps its own number even in CI.
TEST(SessionEnvironmentTest, ASkipFailsInCiOnly) {
  auto own_test = [](const char* name) {
    return std::vector<std::string>{"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                    std::string("--gtest_filter=SessionEnvironmentTest.") + name};
  };
  struct Case {
    std::vector<std::string> args;
    const char* ci;
    int status;
  } cases[] = {
      {{run_without_session(), "/bin/sh", "-c", "exit 77"}, nullptr, 77},
      {{run_without_session(), "/bin/sh", "-c", "exit 77"}, "false", 77},
      {{run_without_session(), "/bin/sh", "-c", "exit 77"}, "true", 1},
      {{run_without_session(), "/bin/sh", "-c", "exit 3"}, "true", 3},
      {own_test("DISABLED_SkipsThroughGoogleTest"), nullptr, 0},
      {own_test("DISABLED_SkipsThroughGoogleTest"), "true", 1},
      {own_test("DISABLED_SkipsThroughSupport"), nullptr, testing_support::kSkipExitCode},
      {own_test("DISABLED_SkipsThroughSupport"), "true", 1},
  };
  for (const Case& c : cases) {
    Captured run = run_captured(c.args, session_environment(c.ci));
    EXPECT_EQ(run.status, c.status) << c.args.back() << " with CI=" << (c.ci ? c.ci : "(unset)") << "\n" << run.err;
  }
}

}  // namespace
