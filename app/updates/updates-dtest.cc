// A ready update reaches a real tray: the updater posts the restart item to
// the main thread, where the indicator shows it first in its menu.
#include <gtest/gtest.h>

#include <future>

#include "app/lib/app-state.h"
#include "app/lib/tray.h"
#include "app/shell/shell.h"
#include "app/updates/test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"
#include "tests/support/status-notifier-watcher.h"

namespace {

using namespace std::chrono_literals;
using testing_support::pump_until;

// Runs `work` on another thread while this one serves the main loop.
template <class Work>
auto pumping(Work work) {
  auto result = std::async(std::launch::async, std::move(work));
  pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; });
  return result.get();
}

TEST(UpdaterTray, AReadyUpdateAddsTheRestartItem) {
  testing_support::ScopedEnv appimage("APPIMAGE", nullptr);
  testing_support::shared_desktop();
  shell::Shell shell(shell::Config{});
  ASSERT_TRUE(shell.open_display().ok());

  testing_support::TempDir dir;
  updates::testing::ReleaseServer release(dir.path());
  std::filesystem::path target = dir / "Quorvane.AppImage";
  testing_support::write_file(target, "#!/bin/sh\necho old\n");
  release.publish("Quorvane.AppImage", "#!/bin/sh\necho new\n", "0.2.0");

  testing_support::StandInWatcher watcher;
  auto state = std::make_shared<lib::AppState>();
  lib::App app{state, nullptr};
  auto tray = lib::build_tray("", "Parakeet English");
  ASSERT_TRUE(tray.ok()) << tray.error();
  {
    std::lock_guard lock(state->tray_mutex);
    state->tray = std::move(*tray);
  }
  ASSERT_TRUE(pumping([&] { return watcher.wait_for_item(); }));

  updates::UpdateService service(release.options(target));
  pumping([&] { service.run_check(app); });
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(state->tray_mutex);
    return state->tray->restart_shown;
  }, 5s));
  auto menu = pumping([&] { return watcher.menu(); });
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu[0].label, "Restart to update to 0.2.0");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_EQ(menu[1].label, "Open Quorvane");
}

}  // namespace
