// The tray's indicator on a private desktop, read the way a tray host reads
// it: a stand-in StatusNotifierWatcher takes the registration, the menu comes
// through dbusmenu's GetLayout and clicks go back through Event.
#include "app/lib/tray.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/shell/shell.h"
#include "tests/support/desktop-session.h"
#include "tests/support/status-notifier-watcher.h"
#include "tests/support/test-support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::MenuEntry;
using testing_support::ScopedEnv;
using testing_support::StandInWatcher;

// Runs `work` on another thread while this one serves the main loop that the
// indicator answers on.
template <class Work>
auto pumping(Work work) {
  // The watcher's calls block until the indicator replies, and the indicator replies from this
  // thread's main loop. Made directly from here, such a call would wait for itself.
  auto result = std::async(std::launch::async, std::move(work));
  while (result.wait_for(0ms) != std::future_status::ready) {
    // The iteration does not block, so a finished result is noticed soon; the short sleep keeps an
    // idle loop from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  // get also rethrows an exception from the work, so a failure on the other thread surfaces in the
  // test.
  return result.get();
}

// Used in place of a plain sleep: time passes while the main loop still delivers clicks and queued
// updates.
void pump_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
}

// One menu line reduced to what a user can tell apart. The defaulted comparison lets whole menus
// be compared at once.
struct Shown {
  std::string label;
  bool enabled;
  bool separator;
  bool operator==(const Shown&) const = default;
};
// GoogleTest prints values through this operator, so a mismatch shows readable lines instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << (s.separator ? "----" : "\"" + s.label + "\"") << (s.enabled ? "" : " (disabled)");
}

std::vector<Shown> shown(StandInWatcher& watcher) {
  std::vector<MenuEntry> entries = pumping([&] { return watcher.menu(); });
  std::vector<Shown> out;
  // Separators are brought to one form, with no label and enabled, whatever the host reports for
  // them. Without that they would not compare equal to kSeparator.
  for (const MenuEntry& e : entries) out.push_back({e.separator ? "" : e.label, e.separator || e.enabled, e.separator});
  return out;
}

const Shown kSeparator{"", true, true};

// The expected menu while idle. The tests index into it: 2 is the status, 4 the toggle and 5 the
// model. It has 12 entries without the update check and 13 with it.
std::vector<Shown> built_menu(bool with_updates) {
  std::vector<Shown> menu = {{"Open Quorvane", true, false},
                             kSeparator,
                             {"Quorvane: Ready", false, false},
                             kSeparator,
                             {"Start dictation  (Ctrl+Alt+Space)", true, false},
                             {"Model: Parakeet English", false, false},
                             kSeparator,
                             {"Paste last dictation", true, false},
                             {"Copy last dictation", true, false},
                             kSeparator,
                             {"Quorvane 0.1.9", false, false}};
  // The update check sits between the version line and Quit, so the indexes used by the tests stay
  // the same.
  if (with_updates) menu.push_back({"Check for updates\u2026", true, false});
  menu.push_back({"Quit Quorvane", true, false});
  return menu;
}

class TrayDesktopTest : public ::testing::Test {
 protected:
  // The private desktop has to be up before the shell opens a display, or the shell would look for
  // another one. Both serve the whole suite, and so does the click handler, which is added once.
  static void SetUpTestSuite() {
    testing_support::shared_desktop();
    shell_ = new shell::Shell(shell::Config{});
    ASSERT_TRUE(shell_->open_display().ok());
    shell::add_menu_event_handler([](const std::string& id) { clicked_.push_back(id); });
  }

  // A tray of its own with a watcher of its own.
  lib::TrayHandles build(StandInWatcher& watcher) {
    auto tray = lib::build_tray("Ctrl+Alt+Space", "Parakeet English");
    EXPECT_TRUE(tray.ok()) << tray.error();
    // The registration arrives over the bus and needs the main loop, so the wait is pumped too.
    // The watcher is passed in, so it is already there when the tray is built.
    EXPECT_TRUE(pumping([&] { return watcher.wait_for_item(); })) << "the item never registered";
    return std::move(tray).value();
  }

  std::string item_text(StandInWatcher& watcher, const char* property) {
    return pumping([&] { return watcher.item_text(property); });
  }

  static inline shell::Shell* shell_ = nullptr;
  // Shared by the suite and never emptied by the fixture; a test that reads it clears it first.
  static inline std::vector<std::string> clicked_;
};

TEST_F(TrayDesktopTest, MenuAsBuiltFollowsTheDictation) {
  // Set before the tray is built, because the presence of APPIMAGE decides whether the menu gets
  // its update check.
  ScopedEnv appimage("APPIMAGE", nullptr);
  StandInWatcher watcher;
  lib::TrayHandles tray = build(watcher);
  EXPECT_EQ(shown(watcher), built_menu(false)) << "outside an AppImage there is no update check";
  EXPECT_EQ(item_text(watcher, "Id"), "quorvane");
  EXPECT_EQ(item_text(watcher, "Title"), "Quorvane");
  std::string idle_icon = item_text(watcher, "IconName");

  // Listening with the time switched off: the status shows no clock, though a number of seconds is
  // passed.
  lib::update_tray_status(tray, true, false, 0, "Ctrl+Alt+Space", "Parakeet English");
  auto menu = shown(watcher);
  EXPECT_EQ(menu[2].label, "Quorvane: Listening");
  EXPECT_EQ(menu[4].label, "Stop dictation  (Ctrl+Alt+Space)");
  EXPECT_EQ(item_text(watcher, "Title"), "Quorvane: listening");
  std::string listening_icon = item_text(watcher, "IconName");
  EXPECT_NE(listening_icon, idle_icon);

  // 3725 seconds are 62 minutes and 5 seconds, shown as 62:05 without hours. The empty shortcut
  // drops the bracketed part of the toggle, and the model text is shown as given.
  lib::update_tray_status(tray, true, true, 3725, "", "nemo-custom");
  menu = shown(watcher);
  EXPECT_EQ(menu[2], (Shown{"Quorvane: Listening, 62:05", false, false}));
  EXPECT_EQ(menu[4], (Shown{"Stop dictation", true, false}));
  EXPECT_EQ(menu[5], (Shown{"Model: nemo-custom", false, false}));
  EXPECT_EQ(item_text(watcher, "IconName"), listening_icon) << "only a change of listening switches the icon";

  lib::update_tray_status(tray, false, false, 0, "Ctrl+Alt+Space", "Parakeet English");
  // Going back to idle must undo each of the changes above, so the menu is compared whole.
  EXPECT_EQ(shown(watcher), built_menu(false));
  EXPECT_EQ(item_text(watcher, "IconName"), idle_icon);
  EXPECT_EQ(item_text(watcher, "Title"), "Quorvane");
}

// The program makes one tray, early in its life, when the indicator library's
// first look for the session bus and for the watcher race each other most.
// So each of these processes makes one, on a desktop of its own; starting
// together, they load the machine as a crowded login does.
TEST_F(TrayDesktopTest, TheFirstTrayOfEveryProcessRegisters) {
  std::vector<std::future<testing_support::Captured>> runs;
  // All 16 are launched before the first result is awaited below, otherwise they would run one
  // after another and not compete.
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [] {
      // The test binary runs itself with a filter naming a different test, so the children do not
      // start children of their own.
      return testing_support::run_captured(
          {"/proc/self/exe", "--gtest_filter=TrayDesktopTest.AnAppImageOffersTheUpdateCheck"},
          testing_support::current_environment());
    }));
  }
  for (auto& run : runs) {
    testing_support::Captured result = run.get();
    // A child's output is attached to the failure, as it is captured and would not be seen
    // otherwise.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
}

// The test above names this one in its filter string. A rename has to be made in both places, or
// the children would find no test to run.
TEST_F(TrayDesktopTest, AnAppImageOffersTheUpdateCheck) {
  ScopedEnv appimage("APPIMAGE", "/home/user/Applications/Quorvane.AppImage");
  StandInWatcher watcher;
  lib::TrayHandles tray = build(watcher);
  EXPECT_EQ(shown(watcher), built_menu(true));
}

TEST_F(TrayDesktopTest, RestartAndAiToolItemsKeepTheirPlaces) {
  ScopedEnv appimage("APPIMAGE", nullptr);
  StandInWatcher watcher;
  lib::TrayHandles tray = build(watcher);
  const Shown mcp{"AI tools can use Quorvane", false, false};

  lib::set_mcp_item(tray, mcp::ToolsReach::Here);
  lib::set_mcp_item(tray, mcp::ToolsReach::Here);
  auto menu = shown(watcher);
  // The 12 entries of the idle menu plus one; the second identical call adds nothing.
  ASSERT_EQ(menu.size(), 13u) << "allowed twice, shown once";
  EXPECT_EQ(menu[2].label, "Quorvane: Ready");
  EXPECT_EQ(menu[3], mcp) << "right after the status item";

  lib::show_restart_item(tray, "0.2.0");
  lib::show_restart_item(tray, "0.3.0");
  menu = shown(watcher);
  // The restart item goes in at the top, so 13 entries become 14 and the AI tools item moves from
  // index 3 to 4.
  ASSERT_EQ(menu.size(), 14u);
  EXPECT_EQ(menu[0], (Shown{"Restart to update to 0.2.0", true, false})) << "the first ready update only";
  EXPECT_EQ(menu[4], mcp);

  // None takes the item out again, while the restart item stays: 14 entries become 13.
  lib::set_mcp_item(tray, mcp::ToolsReach::None);
  menu = shown(watcher);
  ASSERT_EQ(menu.size(), 13u);
  for (const Shown& entry : menu) EXPECT_NE(entry, mcp);

  // Allowed again with the restart item there: index 3, right before the status.
  lib::set_mcp_item(tray, mcp::ToolsReach::Here);
  menu = shown(watcher);
  ASSERT_EQ(menu.size(), 14u);
  // With the restart item at 0, the status had moved to 3. Inserting at 3 pushes it to 4, so the
  // item now comes before the status, not after it.
  EXPECT_EQ(menu[3], mcp);
  EXPECT_EQ(menu[4].label, "Quorvane: Ready");

  // Another program of the user answers AI tools: the item says so, in its place.
  lib::set_mcp_item(tray, mcp::ToolsReach::OtherProgram);
  menu = shown(watcher);
  // The count stays at 14 because the existing item changes its text instead of a second one being
  // added.
  ASSERT_EQ(menu.size(), 14u);
  EXPECT_EQ(menu[3], (Shown{"AI tools use another running Quorvane", false, false}));
}

TEST_F(TrayDesktopTest, IconFramesFollowTheLevelAtMostEvery120ms) {
  ScopedEnv appimage("APPIMAGE", nullptr);
  StandInWatcher watcher;
  lib::TrayHandles tray = build(watcher);
  std::string idle = item_text(watcher, "IconName");
  lib::update_tray_icon(tray, 0.9f);
  // Longer than the 120 ms limit, so the second call cannot be dropped for coming too soon. What
  // keeps the icon is that nothing is listening.
  pump_for(150ms);
  lib::update_tray_icon(tray, 0.9f);
  EXPECT_EQ(item_text(watcher, "IconName"), idle) << "levels while not listening leave the idle icon";

  lib::update_tray_status(tray, true, false, 0, "", "m");
  std::string frame1 = item_text(watcher, "IconName");
  lib::update_tray_icon(tray, 0.9f);
  EXPECT_EQ(item_text(watcher, "IconName"), frame1) << "too soon after the switch to listening";
  // Past the 120 ms since the switch, so the next level is let through.
  pump_for(130ms);

  // Each level's frame, each distinct, each the embedded picture.
  std::filesystem::path folder = item_text(watcher, "IconThemePath");
  // Maps a frame number to the icon name seen for it. Listening begins on frame 1, so that name is
  // known already.
  std::map<int, std::string> names{{1, frame1}};
  // No two neighbouring levels share a frame, so each call has something to change. The last one
  // returns to frame 1 and must bring back the name seen at the start.
  for (auto [level, frame] : {std::pair{0.9f, 3}, {0.5f, 2}, {0.1f, 0}, {0.3f, 1}}) {
    lib::update_tray_icon(tray, level);
    std::string name = item_text(watcher, "IconName");
    if (names.count(frame)) {
      EXPECT_EQ(name, names[frame]) << level;
    } else {
      // A frame not met before needs a name of its own, or the host could go on showing the old
      // picture.
      for (const auto& [other, seen] : names) EXPECT_NE(name, seen) << level << " shows frame " << other;
      names[frame] = name;
    }
    std::string png = testing_support::read_file(folder / (name + ".png"));
    auto decoded = shell::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
    ASSERT_TRUE(decoded.ok()) << name;
    // Decoded pixels are compared, not file bytes, since one picture can be encoded as PNG in
    // several ways.
    EXPECT_EQ(decoded.value().rgba, lib::tray_icon(lib::TrayIconKind::Listening, frame).rgba) << level;
    pump_for(130ms);
  }

  // Two changes 50 ms apart change the icon once.
  lib::update_tray_icon(tray, 0.9f);
  // The 0.9 sent just before passes at once and shows frame 3. The 0.1 after 50 ms falls within
  // the limit and is dropped, not kept for later. After another 80 ms, 130 in all, the same level
  // is sent again and shows frame 0.
  pump_for(50ms);
  lib::update_tray_icon(tray, 0.1f);
  EXPECT_EQ(item_text(watcher, "IconName"), names[3]);
  pump_for(80ms);
  lib::update_tray_icon(tray, 0.1f);
  EXPECT_EQ(item_text(watcher, "IconName"), names[0]);
}

TEST_F(TrayDesktopTest, ClicksReachTheMenuHandlersWithTheItemId) {
  ScopedEnv appimage("APPIMAGE", nullptr);
  StandInWatcher watcher;
  lib::TrayHandles tray = build(watcher);
  // The extra item shifts the ones below it, so the clicks also show that ids do not depend on
  // position.
  lib::set_mcp_item(tray, mcp::ToolsReach::Here);
  // Drops clicks left by earlier tests, since the list is compared whole at the end.
  clicked_.clear();
  for (const char* label : {"Start dictation", "Open Quorvane", "Paste last dictation", "Quit Quorvane"}) {
    // The entry is looked up afresh for each click. "Start dictation" matches although the full
    // label also carries the shortcut.
    auto entry = pumping([&] { return watcher.entry(label); });
    ASSERT_TRUE(entry) << label;
    pumping([&] { watcher.click(entry->id); });
  }
  // Gives the main loop time to deliver clicks still on their way before the list is read.
  pump_for(100ms);
  EXPECT_EQ(clicked_, (std::vector<std::string>{"toggle", "open", "paste-last", "quit"}));
}

TEST_F(TrayDesktopTest, QuitTakesTheTrayAwayAndLaterUpdatesAreDropped) {
  ScopedEnv appimage("APPIMAGE", nullptr);
  StandInWatcher watcher;
  auto state = std::make_shared<lib::AppState>();
  lib::App app{state, nullptr};
  state->tray = build(watcher);
  bool updated = false;
  lib::with_tray(app, [&](lib::TrayHandles&) { updated = true; });
  // The loop is turned before the check, so an update that is run from the main loop has had its
  // chance.
  pump_for(20ms);
  EXPECT_TRUE(updated);

  // After this the state holds no tray, and with_tray must not call its function. The flag is
  // reset so that the earlier update cannot hide a late one.
  lib::close_tray(app);
  updated = false;
  lib::with_tray(app, [&](lib::TrayHandles& tray) {
    updated = true;
    lib::update_tray_icon(tray, 0.9f);
  });
  pump_for(50ms);
  EXPECT_FALSE(updated) << "an update after quit began reached the indicator";
  EXPECT_FALSE(state->tray);
}

}  // namespace
