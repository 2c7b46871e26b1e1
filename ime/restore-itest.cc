// Restoring the previous IBus engine against a stand-in `ibus` command and a
// stand-in IBus service on a private bus.
#include "ime/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ime/runtime.h"
#include "ime/testing/private-bus.h"

namespace ime::supervisor {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = Runtime::start("quorvane-ime").value();
    std::filesystem::create_directory(dir_ / "bin");
    write_file(dir_ / "bin" / "ibus",
               "#!/bin/sh\ncase \"$1\" in\n  address) cat '" + (dir_ / "address").string() + "' ;;\n  engine) cat '" +
                   (dir_ / "engine").string() + "' ;;\nesac\n");
    ::chmod((dir_ / "bin" / "ibus").c_str(), 0755);
    write_file(dir_ / "address", bus_.address() + "\n");
    write_file(dir_ / "engine", "quorvane\n");
  }
  void TearDown() override { runtime_->shutdown(); }

  // The stand-in daemon switches after `switch_after` calls (0: never).
  void start_daemon(int switch_after, bool answer_error = false) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
    std::vector<std::string> args = {dir_.path().string(), std::to_string(switch_after)};
    if (answer_error) args.emplace_back("error");
    daemon_ = testing::start_helper("fake-ibus.py", args);
    GDBusConnection* probe = testing::connect_blocking(bus_.address());
    ASSERT_TRUE(testing::wait_for_name(probe, "org.freedesktop.IBus", 10s));
    g_object_unref(probe);
  }

  // PATH is the stand-in's folder, then `path`.
  bool restore(const std::string& name, const std::string& path = ":/usr/bin:/bin") {
    ScopedEnv search("PATH", ((dir_ / "bin").string() + path).c_str());
    auto restored = runtime_->block_on(restore_previous_engine(name), 30s);
    EXPECT_TRUE(restored);
    return restored.value_or(false);
  }

  int calls() const {
    std::ifstream in(dir_ / "calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  testing::PrivateBus bus_;
  TempDir dir_;
  std::shared_ptr<Runtime> runtime_;
  process::Child daemon_;
};

TEST_F(RestoreTest, TheReadBackDecidesAfterEachCall) {
  struct Case {
    int switch_after;
    bool answer_error;
    bool restored;
    int calls;
  } cases[] = {
      {1, false, true, 1},   // the engine query prints the name and a line break
      {3, false, true, 3},   // the daemon switches only after the third call
      {1, true, true, 1},    // an error reply, but the daemon did switch
      {0, false, false, 5},  // it never switches: five attempts
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "calls");
    write_file(dir_ / "engine", "quorvane\n");
    start_daemon(c.switch_after, c.answer_error);
    EXPECT_EQ(restore("xkb:us::eng"), c.restored) << "switch after " << c.switch_after;
    EXPECT_EQ(calls(), c.calls) << "switch after " << c.switch_after;
    if (c.calls) {
      EXPECT_EQ(read_file(dir_ / "calls").substr(0, 12), "xkb:us::eng\n");
    }
    daemon_ = {};
  }
}

TEST_F(RestoreTest, NoIbusCommandOrNoAddressFailsWithoutACall) {
  start_daemon(1);
  write_file(dir_ / "address", "");
  EXPECT_FALSE(restore("xkb:us::eng"));
  // No `ibus` at all: the system's would reach whatever daemon it finds.
  std::filesystem::remove(dir_ / "bin" / "ibus");
  write_file(dir_ / "address", bus_.address() + "\n");
  EXPECT_FALSE(restore("xkb:us::eng", ""));
  EXPECT_EQ(calls(), 0);
}

}  // namespace
}  // namespace ime::supervisor
