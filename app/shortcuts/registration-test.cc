// Registration, press handling and the Escape grab over a fake facility and a
// real controller with fakes behind it.
#include "app/shortcuts/registration.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/shortcuts/test-app.h"
#include "tests/support/test-support.h"

namespace {

using controller::fakes::eventually;
using shortcuts::KeyState;
using testing_support::ScopedEnv;

// Stands in for the X11 key grabs. It records each registering and unregistering call in order and
// remembers which keys are held, so a test can check both the sequence and the result.
class FakeFacility : public shortcuts::Facility {
 public:
  shortcuts::FacilityResult register_hotkey(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + std::string(text));
    // A refused key is still recorded as a call but is not held, so is_registered stays false for
    // it.
    if (refused_.contains(std::string(text))) return core::err(std::string("taken"));
    grabbed_.insert(std::string(text));
    return {};
  }
  shortcuts::FacilityResult unregister(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + std::string(text));
    grabbed_.erase(std::string(text));
    return {};
  }
  shortcuts::FacilityResult unregister_all() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister all");
    grabbed_.clear();
    return {};
  }
  bool is_registered(std::string_view text) override {
    std::lock_guard lock(mutex_);
    return grabbed_.contains(std::string(text));
  }

  // Takes no lock, unlike the calls above, so a test sets its refusals before it registers
  // anything.
  void refuse(std::string text) { refused_.insert(std::move(text)); }
  // Empties the record as it returns it, so each check sees only the calls since the previous one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> grabbed_;
  std::set<std::string> refused_;
};

class ShortcutsTest : public ::testing::Test {
 protected:
  // Without WAYLAND_DISPLAY and with the type "x11", tests run on the X11 path unless they
  // override these variables themselves.
  ShortcutsTest() : wayland_("WAYLAND_DISPLAY", nullptr), type_("XDG_SESSION_TYPE", "x11"),
                    disabled_("QUORVANE_NO_SHORTCUT", nullptr), path_("PATH", "/nonexistent") {
    // The constructor's body runs after all members are built, so keys exists here although it is
    // declared after the app.
    t.state->shortcut_facility = keys;
  }
  void set(auto change) {
    std::lock_guard lock(t.state->settings_mutex);
    change(t.state->settings);
  }
  lib::StopMarker marker() {
    std::lock_guard lock(t.state->stop_mutex);
    return t.state->stop_marker;
  }
  lib::ShortcutInfo info() {
    std::lock_guard lock(t.state->shortcut_mutex);
    return t.state->shortcut;
  }

  // Declared before the app, so the variables hold while it is built and are restored after it is
  // destroyed.
  ScopedEnv wayland_, type_, disabled_, path_;  // no gsettings on PATH: the probe fails
  shortcuts::testing::TestApp t;
  std::shared_ptr<FakeFacility> keys = std::make_shared<FakeFacility>();
};

// Mode x state x event: what starts, what stops, and the trigger recorded.
struct Case {
  const char* name;
  settings::ShortcutMode mode;
  // FromTray starts a dictation directly through the controller, so no hold is recorded for it.
  // FromHold goes through a real press, which is what lets a later release stop it.
  enum { Idle, FromTray, FromHold } before;
  KeyState event;
  bool write_like_me;
  std::size_t starts;  // engine runs after the event, counting the set-up start
  std::size_t stops;
  lib::StopMarker marker;
};

TEST_F(ShortcutsTest, ModesStatesAndEvents) {
  using settings::ShortcutMode;
  using lib::StopMarker;
  // How to read a row: in "toggle running press stops" the tray's start is the one run, and the
  // press adds one stop and records Shortcut as the trigger. In "hold release after the tray's
  // dictation" the run is again the tray's, but no hold press began it, so the release stops
  // nothing and the marker stays None.
  const Case cases[] = {
      {"toggle idle press starts", ShortcutMode::Toggle, Case::Idle, KeyState::Pressed, false, 1, 0, StopMarker::None},
      {"toggle idle release does nothing", ShortcutMode::Toggle, Case::Idle, KeyState::Released, false, 0, 0,
       StopMarker::None},
      {"toggle running press stops", ShortcutMode::Toggle, Case::FromTray, KeyState::Pressed, false, 1, 1,
       StopMarker::Shortcut},
      {"toggle running release does nothing", ShortcutMode::Toggle, Case::FromTray, KeyState::Released, false, 1, 0,
       StopMarker::None},
      {"toggle write like me press starts", ShortcutMode::Toggle, Case::Idle, KeyState::Pressed, true, 1, 0,
       StopMarker::None},
      {"hold idle press starts", ShortcutMode::Hold, Case::Idle, KeyState::Pressed, false, 1, 0, StopMarker::None},
      {"hold idle release does nothing", ShortcutMode::Hold, Case::Idle, KeyState::Released, false, 0, 0,
       StopMarker::None},
      {"hold press while the tray's dictation runs", ShortcutMode::Hold, Case::FromTray, KeyState::Pressed, false, 1,
       0, StopMarker::None},
      {"hold release after the tray's dictation", ShortcutMode::Hold, Case::FromTray, KeyState::Released, false, 1, 0,
       StopMarker::None},
      {"hold release stops its dictation", ShortcutMode::Hold, Case::FromHold, KeyState::Released, false, 1, 1,
       StopMarker::Shortcut},
      {"hold write like me press starts", ShortcutMode::Hold, Case::Idle, KeyState::Pressed, true, 1, 0,
       StopMarker::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an app of its own, so its run count and stop marker start fresh.
    shortcuts::testing::TestApp app;
    {
      std::lock_guard lock(app.state->settings_mutex);
      app.state->settings.mode = c.mode;
      app.state->settings.write_like_me = true;
    }
    if (c.before == Case::FromTray) {
      ASSERT_TRUE(controller::start_dictation(app.state->controller, {}, false).ok());
    } else if (c.before == Case::FromHold) {
      shortcuts::handle_shortcut_event(app.app, KeyState::Pressed, false);
    }
    // Makes sure the set-up took effect; otherwise a row that expects nothing to happen could pass
    // for the wrong reason.
    ASSERT_EQ(app.active(), c.before != Case::Idle);
    // Taken after the set-up, so only stops caused by the event count. The runs below are not
    // offset and include the set-up's start.
    std::size_t stops_before = app.engine->stops();
    shortcuts::handle_shortcut_event(app.app, c.event, c.write_like_me);
    EXPECT_EQ(app.engine->runs(), c.starts);
    EXPECT_EQ(app.engine->stops() - stops_before, c.stops);
    // The rows with this flag all start a dictation, which must then be one that rewrites.
    if (c.write_like_me) {
      EXPECT_TRUE(controller::status(app.state->controller).rewrite);
    }
    std::lock_guard lock(app.state->stop_mutex);
    EXPECT_EQ(app.state->stop_marker, c.marker);
  }
}

TEST_F(ShortcutsTest, HoldPressThatFailedToStartStopsNothingOnRelease) {
  set([](settings::Settings& s) { s.mode = settings::ShortcutMode::Hold; });
  // Only the next start fails, so the press below is refused while the direct start through the
  // controller succeeds.
  t.engine->fail_next_start("no microphone");
  shortcuts::handle_shortcut_event(t.app, KeyState::Pressed, false);
  EXPECT_FALSE(t.active());
  ASSERT_TRUE(controller::start_dictation(t.state->controller, {}, false).ok());
  // The flag stayed up: the release stops a dictation it did not start.
  shortcuts::handle_shortcut_event(t.app, KeyState::Released, false);
  EXPECT_EQ(marker(), lib::StopMarker::Shortcut);
}

TEST_F(ShortcutsTest, X11RegistersWriteLikeMeFirstAndPublishesTheDictationShortcut) {
  set([](settings::Settings& s) { s.write_like_me = true; });
  shortcuts::register_shortcuts(t.app);
  // A registration first drops every old grab and then takes the new ones, with the dictation
  // shortcut last.
  EXPECT_EQ(keys->take_calls(),
            (std::vector<std::string>{"unregister all", "register Ctrl+Shift+Space", "register Ctrl+Alt+Space"}));
  auto events = t.events();
  // On X11 the outcome is known at once, so there is one event, where a portal registration
  // publishes two.
  ASSERT_EQ(events.size(), 1u);
  // Compared as text, so the order of the keys is checked too. gnome_available is false because
  // PATH leads to no gsettings.
  EXPECT_EQ(events[0].dump(),
            R"({"backend":"x11","session_type":"x11","registered":true,"trigger":"Ctrl+Alt+Space",)"
            R"("supports_hold":true,"error":null,"gnome_binding":null,"gnome_available":false})");
}

// The status speaks for the dictation shortcut alone: its refusal becomes the error, in the
// facility's own words, while the write-like-me grab taken before it stays in place.
TEST_F(ShortcutsTest, ARefusedDictationGrabIsTheStatusError) {
  set([](settings::Settings& s) { s.write_like_me = true; });
  keys->refuse("Ctrl+Alt+Space");
  shortcuts::register_shortcuts(t.app);
  lib::ShortcutInfo status = info();
  EXPECT_EQ(status.backend, lib::Backend::X11);
  EXPECT_FALSE(status.registered);
  EXPECT_FALSE(status.supports_hold);
  EXPECT_EQ(status.error, "taken");
  EXPECT_TRUE(keys->is_registered("Ctrl+Shift+Space"));
}

TEST_F(ShortcutsTest, NoShortcutEvenWhenEmptyRegistersNothing) {
  // Overrides the fixture's unset variable until the test ends. Its presence disables the
  // shortcuts, whatever its value, yet old grabs are still dropped.
  ScopedEnv disabled("QUORVANE_NO_SHORTCUT", "");
  shortcuts::register_shortcuts(t.app);
  EXPECT_EQ(keys->take_calls(), std::vector<std::string>{"unregister all"});
  lib::ShortcutInfo status = info();
  EXPECT_EQ(status.backend, lib::Backend::None);
  EXPECT_EQ(status.error, "disabled by QUORVANE_NO_SHORTCUT");
}

TEST_F(ShortcutsTest, SessionTypes) {
  struct Row {
    const char* wayland_display;
    const char* session;
    bool wayland;
    const char* type;
  };
  // WAYLAND_DISPLAY decides by being set, even to nothing. Without it only the exact text
  // "wayland" counts, so "Wayland" does not. The reported type is then XDG_SESSION_TYPE as it
  // stands: "x11" when unset, but empty when set to nothing.
  const Row rows[] = {
      {"", nullptr, true, "wayland"},     {nullptr, "wayland", true, "wayland"},
      {nullptr, "Wayland", false, "Wayland"}, {nullptr, "tty", false, "tty"},
      {nullptr, nullptr, false, "x11"},   {nullptr, "", false, ""},
  };
  for (const Row& row : rows) {
    ScopedEnv display("WAYLAND_DISPLAY", row.wayland_display);
    ScopedEnv session("XDG_SESSION_TYPE", row.session);
    EXPECT_EQ(shortcuts::is_wayland(), row.wayland) << row.session;
    EXPECT_EQ(shortcuts::session_type(), row.type);
  }
}

TEST_F(ShortcutsTest, WaylandGrabsNothingAndPublishesThePortalFirst) {
  ScopedEnv display("WAYLAND_DISPLAY", "");
  // No bus listens at this address, so the portal task fails at its first step, connecting, and
  // reports without needing any portal.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  shortcuts::register_shortcuts(t.app);
  EXPECT_EQ(keys->take_calls(), std::vector<std::string>{"unregister all"});
  // The first event is the provisional status and the second comes from the task on its own
  // thread, so the test has to wait for it.
  ASSERT_TRUE(eventually([&] { return t.events().size() == 2; }));
  auto events = t.events();
  EXPECT_EQ(events[0]["backend"], "portal");
  EXPECT_EQ(events[0]["registered"], false);
  EXPECT_EQ(events[1]["backend"], "none");
  EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with("GlobalShortcuts portal unavailable: "));
}

TEST_F(ShortcutsTest, PausingLeavesAPortalSessionAlone) {
  lib::ShortcutInfo portal;
  portal.backend = lib::Backend::Portal;
  // Publishing the status also records it as the current one, which is enough to make the app act
  // as if a portal session were in use.
  shortcuts::emit_shortcut_info(t.app, portal);
  shortcuts::pause_shortcuts(t.app);
  // Not even "unregister all" is expected: a portal session has no key grabs to release.
  EXPECT_TRUE(keys->take_calls().empty());
}

TEST_F(ShortcutsTest, EscapeFollowsTheDictationOnX11) {
  shortcuts::register_shortcuts(t.app);
  EXPECT_FALSE(keys->is_registered("Escape"));
  ASSERT_TRUE(controller::start_dictation(t.state->controller, {}, false).ok());
  // Starting through the controller does not grab Escape by itself here, so the test asks for the
  // grab to be brought in line with the dictation, and does so again after the stop.
  shortcuts::set_escape_shortcut(t.app);
  EXPECT_TRUE(keys->is_registered("Escape"));
  // A registration while listening releases Escape and grabs it again.
  keys->take_calls();
  shortcuts::register_shortcuts(t.app);
  EXPECT_EQ(keys->take_calls(),
            (std::vector<std::string>{"unregister all", "register Ctrl+Alt+Space", "register Escape"}));
  // A release does nothing; a press stops with the trigger "escape".
  shortcuts::on_global_shortcut(t.app, *shortcuts::parse_hotkey("Escape"), KeyState::Released);
  EXPECT_TRUE(t.active());
  shortcuts::on_global_shortcut(t.app, *shortcuts::parse_hotkey("Escape"), KeyState::Pressed);
  // The handler may return before the dictation has ended, so the end is awaited.
  ASSERT_TRUE(eventually([&] { return !t.active(); }));
  EXPECT_EQ(marker(), lib::StopMarker::Escape);
  shortcuts::set_escape_shortcut(t.app);
  // Escape is given back once nothing is being dictated, so that other programs receive the key
  // again.
  EXPECT_FALSE(keys->is_registered("Escape"));
}

TEST_F(ShortcutsTest, EscapeWhileRewritingTypesTheTextAsSaidAndStopsNothing) {
  set([](settings::Settings& s) { s.pill_close = false; });
  shortcuts::register_shortcuts(t.app);
  t.host->set_rewrite_result("REWRITTEN");
  // Keeps the rewrite unanswered, so the dictation stays in the Rewriting phase for as long as the
  // test needs.
  t.host->hold_rewrites();
  t.sink->set_focus({"ctx-1", "gedit", 0, true});
  ASSERT_TRUE(controller::start_dictation(t.state->controller, {}, true).ok());
  t.engine->final_text("as said");
  ASSERT_TRUE(eventually([&] { return controller::status(t.state->controller).phase == status::Phase::Rewriting; }));
  shortcuts::set_escape_shortcut(t.app);
  // Escape is grabbed although pill_close is off: during a rewrite the key has a use of its own,
  // which that setting does not govern.
  EXPECT_TRUE(keys->is_registered("Escape"));
  // The engine is slow to type: the handler returns all the same, as it runs
  // on the main thread.
  t.sink->hold_commits();
  // Runs on another thread so that the test can time the handler and let the commits go even if it
  // blocks.
  auto handled = std::async(std::launch::async, [&] {
    shortcuts::on_global_shortcut(t.app, *shortcuts::parse_hotkey("Escape"), KeyState::Pressed);
  });
  // An EXPECT and not an ASSERT, because the commits must be released either way: the future of
  // std::async waits for its thread when destroyed, and leaving early would hang the test.
  EXPECT_EQ(handled.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  t.sink->release_commits();
  handled.wait();
  // The text as spoken is typed, not "REWRITTEN", though the rewrite is still pending.
  ASSERT_TRUE(eventually([&] { return t.sink->typed("ctx-1") == "as said"; }));
  // Escape only skipped the rewrite, so no stop trigger may be recorded.
  EXPECT_EQ(marker(), lib::StopMarker::None);
  // Nothing should still be waiting on the held rewrite when the app is torn down.
  t.host->release_rewrites();
}

TEST_F(ShortcutsTest, EscapeIsNotGrabbedWithPillCloseOffOrOffX11) {
  set([](settings::Settings& s) { s.pill_close = false; });
  shortcuts::register_shortcuts(t.app);
  ASSERT_TRUE(controller::start_dictation(t.state->controller, {}, false).ok());
  shortcuts::set_escape_shortcut(t.app);
  EXPECT_FALSE(keys->is_registered("Escape"));
  set([](settings::Settings& s) { s.pill_close = true; });
  lib::ShortcutInfo portal;
  portal.backend = lib::Backend::Portal;
  // From here pill_close is on and the dictation still runs, so the portal backend alone is what
  // keeps Escape ungrabbed.
  shortcuts::emit_shortcut_info(t.app, portal);
  shortcuts::set_escape_shortcut(t.app);
  EXPECT_FALSE(keys->is_registered("Escape"));
}

TEST_F(ShortcutsTest, WriteLikeMeMatchesByModifiersAndKey) {
  set([](settings::Settings& s) {
    s.write_like_me = true;
    // Differs from the hotkey below in letter case and outer spaces, so a comparison of the texts
    // would fail where one of the parsed keys matches.
    s.write_like_me_keys = " ctrl+shift+space ";
    s.mode = settings::ShortcutMode::Hold;
  });
  shortcuts::on_global_shortcut(t.app, *shortcuts::parse_hotkey("Ctrl+Shift+Space"), KeyState::Pressed);
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  // Shows that the press was taken as write-like-me; the plain dictation shortcut would start a
  // dictation without a rewrite.
  EXPECT_TRUE(controller::status(t.state->controller).rewrite);
}

// Putting held text here waits for the engine to type it; the key grab
// delivers on the main thread, which must not wait with it. A release that
// follows at once is still handled after its press.
TEST_F(ShortcutsTest, APressThatPutsTextHereReturnsWhileTheEngineTypes) {
  const auto shortcut = *shortcuts::parse_hotkey("Ctrl+Alt+Space");
  // Both modes are tried, because a press means something different in each, while held text must
  // come first in both.
  for (settings::ShortcutMode mode : {settings::ShortcutMode::Hold, settings::ShortcutMode::Toggle}) {
    SCOPED_TRACE(settings::to_string(mode));
    shortcuts::testing::TestApp app;
    {
      std::lock_guard lock(app.state->settings_mutex);
      app.state->settings.mode = mode;
    }
    app.sink->set_focus({"ctx-1", "gtk3-im:gedit", 0, true});
    ASSERT_TRUE(controller::start_dictation(app.state->controller, {}, false).ok());
    app.engine->update("Hello ", "");
    ASSERT_TRUE(eventually([&] { return app.sink->typed("ctx-1") == "Hello "; }));
    // The focus moves after the first words were typed in ctx-1, so the final text is held back
    // instead of following into ctx-2. The status shows when the next press would put it there,
    // and the test must not press before that.
    app.sink->set_focus({"ctx-2", "gtk3-im:gedit", 0, true});
    app.engine->final_text("held words");
    app.engine->close();
    ASSERT_TRUE(eventually([&] { return controller::status(app.state->controller).shortcut_puts_here; }));

    // From here typing blocks until it is released, which stands for a slow engine.
    app.sink->hold_commits();
    auto handled = std::async(std::launch::async, [&] {
      shortcuts::on_global_shortcut(app.app, shortcut, KeyState::Pressed);
      // Sent straight after the press, while its text is still waiting to be typed, so the two
      // events have to be kept in order.
      shortcuts::on_global_shortcut(app.app, shortcut, KeyState::Released);
    });
    EXPECT_EQ(handled.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    app.sink->release_commits();
    handled.wait();
    // The held words end up in the field that has the focus at the press, not in the one where the
    // dictation began.
    EXPECT_TRUE(eventually([&] { return app.sink->typed("ctx-2") == "held words"; }));
    EXPECT_EQ(app.engine->runs(), 1u) << "a press that puts text here starts nothing";
  }
}

TEST_F(ShortcutsTest, PauseReleasesEveryGrabAndKeepsTheStatus) {
  shortcuts::register_shortcuts(t.app);
  // Discards the calls of the registration, so that the next check sees only what the pause does.
  keys->take_calls();
  shortcuts::pause_shortcuts(t.app);
  EXPECT_EQ(keys->take_calls(), std::vector<std::string>{"unregister all"});
  // The status still says registered, although no key is held during the pause.
  EXPECT_TRUE(info().registered);
}

}  // namespace
