// The engine program's exit codes for the failures it meets before it serves:
// no GObject bindings (5) and no IBus to talk to (3).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ime/testing/desktop.h"
#include "ime/testing/private-bus.h"

namespace ime {
namespace {

int run_engine(const std::vector<std::string>& python_flags) {
  std::vector<std::string> argv = {"/usr/bin/python3"};
  argv.insert(argv.end(), python_flags.begin(), python_flags.end());
  argv.push_back((testing_support::binary_dir() / "quorvane-ibus-engine.py").string());
  std::vector<gchar*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  gint status = -1;
  EXPECT_TRUE(g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, nullptr, nullptr,
                           &status, nullptr));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EngineProgram, ExitCodesBeforeServing) {
  testing_support::require_program("/usr/bin/python3");
  testing::PrivateBus bus;
  testing_support::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  // Without the site packages the bindings cannot be imported.
  EXPECT_EQ(run_engine({"-I", "-S"}), 5);
  if (!testing::run_program({"/usr/bin/python3", "-I", "-c",
                             "import gi; gi.require_version('IBus','1.0'); from gi.repository import IBus"})) {
    GTEST_SKIP() << "/usr/bin/python3 has no IBus bindings";
  }
  testing_support::ScopedEnv nowhere("IBUS_ADDRESS", "unix:path=/nonexistent/ibus-socket");
  EXPECT_EQ(run_engine({"-I"}), 3);
}

}  // namespace
}  // namespace ime
