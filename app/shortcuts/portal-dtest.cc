// The portal conversation against a stand-in portal on the private bus:
// missing portals, versions, refused bindings, signals driving a dictation,
// re-registration, a stop while the binding waits, other sessions' signals.
#include "app/shortcuts/portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/shortcuts/registration.h"
#include "app/shortcuts/test-app.h"
#include "tests/support/desktop-session.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

using controller::fakes::eventually;
using controller::fakes::stays;
using nlohmann::json;
using testing_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// A session bus of this test alone that starts no services: the installed
// xdg-desktop-portal would otherwise be started on demand in place of the
// stand-in.
struct PortalBus {
  // The bus must stay the first member, since members are built in the order they are declared and
  // the next one reads its address. At destruction the variable would be put back before the bus
  // goes.
  testing_support::PrivateBus bus{testing_support::PrivateBus::Services::None};
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address().c_str()};
};

// The first call starts the bus and points the environment at it. It has to come before anything
// asks GDBus for the session bus, because GDBus shares one connection per process and would go on
// using the bus it found first.
PortalBus& private_bus() {
  static PortalBus* bus = new PortalBus();  // lives until the process ends, as GDBus's connection does
  return *bus;
}

// The test and the portal task share this connection, as g_bus_get_sync hands out the same one
// while a reference is held, and the static keeps its reference for good. A failed connect leaves
// it null, with the error dropped.
GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// Asks the bus daemon who owns the name instead of calling the portal, so the question cannot
// start a service. A call that fails counts as "not running".
bool portal_running() {
  GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// The stand-in portal, started with its options and gone at destruction.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> options) {
    options.insert(options.begin(), {kPython, (testing_support::source_dir() / "app/shortcuts/portal-stand-in.py").string()});
    process_ = std::make_unique<testing_support::BackgroundProcess>(options);
    EXPECT_TRUE(eventually(portal_running, 10s)) << "the stand-in portal did not start";
  }
  ~StandIn() {
    process_.reset();
    eventually([] { return !portal_running(); }, 5s);
  }

  // The caller owns the reply and must unref it; a failed call gives null. A floating args value
  // is consumed by the call, and null stands for a method without arguments.
  GVariant* call(const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus(), "org.freedesktop.portal.Desktop", "/com/quorvane/test",
                                       "com.quorvane.test.Portal", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       -1, nullptr, nullptr);
  }
  // One call can carry several signals, as in "Activated,Deactivated", which leaves no round trip
  // between them. The session goes in as a D-Bus object path, so it must be well formed even when
  // it names no real session.
  void emit(const char* signal, const std::string& session, const char* id) {
    if (GVariant* reply = call("Emit", g_variant_new("(sos)", signal, session.c_str(), id))) g_variant_unref(reply);
  }
  void release_bind() {
    if (GVariant* reply = call("ReleaseBind", nullptr)) g_variant_unref(reply);
  }
  // What the portal was asked, one array per call: ["CreateSession", session], ...
  json log() {
    GVariant* reply = call("Log", nullptr);
    if (!reply) return json::array();
    const char* text = nullptr;
    // "&s" borrows the text from the reply, so it is parsed before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    json out = json::parse(text);
    g_variant_unref(reply);
    return out;
  }
  // The first argument of each call to the method, oldest first. A call without a string argument
  // still adds an empty entry, so the size is the number of calls.
  std::vector<std::string> entries(const std::string& method) {
    std::vector<std::string> out;
    for (const json& entry : log()) {
      if (entry[0] == method) out.push_back(entry.size() > 1 && entry[1].is_string() ? entry[1].get<std::string>() : "");
    }
    return out;
  }

 private:
  std::unique_ptr<testing_support::BackgroundProcess> process_;
};

class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::require_program(kPython);
    // Runs before the first fixture is built, so no TestApp can reach the desktop's real session
    // bus.
    private_bus();
  }
  // An empty WAYLAND_DISPLAY is enough to choose the portal, as only its presence counts.
  // QUORVANE_NO_SHORTCUT has to be unset, not emptied, because an empty value also disables the
  // shortcuts.
  PortalTest() : wayland_("WAYLAND_DISPLAY", ""), disabled_("QUORVANE_NO_SHORTCUT", nullptr) {}

  void set(auto change) {
    std::lock_guard lock(t.state->settings_mutex);
    change(t.state->settings);
  }
  // The status the portal task published last, once there are `count` events.
  json status_after(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return t.events().size() >= count; }, 10s));
    auto events = t.events();
    return events.empty() ? json() : json::parse(events.back().dump());
  }

  // Declared before the app, so the environment is in place while the app is built and is restored
  // only after it is gone.
  ScopedEnv wayland_, disabled_;
  shortcuts::testing::TestApp t;
};

TEST_F(PortalTest, WithoutAPortalTheStatusSaysSoAndHints) {
  testing_support::LogCapture logs;
  shortcuts::register_shortcuts(t.app);
  json status = status_after(2);
  EXPECT_EQ(status["backend"], "none");
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["supports_hold"], false);
  // With no portal to describe a trigger, the status shows the shortcut from the settings.
  EXPECT_EQ(status["trigger"], "Ctrl+Alt+Space");
  std::string error = status["error"];
  EXPECT_TRUE(error.starts_with("GlobalShortcuts portal unavailable: ")) << error;
  // The line is written before the status is published.
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged |= r.level == core::log::Level::Warn &&
              r.message == error + "; use `quorvane toggle` via a GNOME custom shortcut";
  }
  EXPECT_TRUE(logged);
}

TEST_F(PortalTest, APortalWithoutGlobalShortcutsIsUnavailable) {
  // Here the name has an owner, so the failure comes from reading the version property and not
  // from a missing service. Both end in the same message.
  StandIn portal({"--no-shortcuts"});
  shortcuts::register_shortcuts(t.app);
  json status = status_after(2);
  EXPECT_EQ(status["backend"], "none");
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("GlobalShortcuts portal unavailable: "));
}

TEST_F(PortalTest, BindsBothShortcutsOnVersionsOneAndTwo) {
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    shortcuts::testing::TestApp app;
    {
      std::lock_guard lock(app.state->settings_mutex);
      app.state->settings.write_like_me = true;
    }
    // A failed Register call is only logged by the portal task, so the binding has to succeed
    // without the registry too.
    StandIn portal({"--version", version, "--trigger", "Press Ctrl Alt Space", "--no-registry"});
    shortcuts::register_shortcuts(app.app);
    ASSERT_TRUE(eventually([&] { return app.events().size() >= 2; }, 10s));
    auto events = app.events();
    EXPECT_EQ(events[0]["backend"], "portal");
    EXPECT_EQ(events[0]["registered"], false);
    auto bound = events[1];
    bound.erase("gnome_available");  // the machine's own gsettings answers
    // Comparing the whole text checks the order of the keys as well as their values. The trigger
    // is the portal's own description, not the "Ctrl+Alt+Space" of the settings.
    EXPECT_EQ(bound.dump(),
              R"({"backend":"portal","session_type":")" + shortcuts::session_type() +
                  R"(","registered":true,"trigger":"Press Ctrl Alt Space","supports_hold":true,"error":null,)"
                  R"("gnome_binding":null})");
    json bind;
    for (const json& entry : portal.log()) {
      if (entry[0] == "BindShortcuts") bind = entry;
    }
    ASSERT_FALSE(bind.is_null());
    // An entry holds the method, the session, the shortcuts and the parent window. The settings'
    // "Ctrl+Alt+Space" has to arrive in the portal's notation, "CTRL+ALT+space".
    EXPECT_EQ(bind[2].dump(),
              R"([["dictate",{"description":"Start or stop dictation","preferred_trigger":"CTRL+ALT+space"}],)"
              R"(["write-like-me",{"description":"Dictate, rewritten in your style",)"
              R"("preferred_trigger":"CTRL+SHIFT+space"}]])");
    EXPECT_EQ(bind[3], "");
    shortcuts::register_shortcuts(app.app);  // ends the session before its portal goes
    EXPECT_TRUE(eventually([&] { return portal.entries("Close").size() == 1; }));
  }
}

TEST_F(PortalTest, RefusedBindingsAreResponseErrors) {
  for (const char* code : {"1", "2"}) {
    SCOPED_TRACE(code);
    shortcuts::testing::TestApp app;
    StandIn portal({"--bind-response", code});
    shortcuts::register_shortcuts(app.app);
    ASSERT_TRUE(eventually([&] { return app.events().size() >= 2; }, 10s));
    json status = json::parse(app.events().back().dump());
    EXPECT_EQ(status["backend"], "none");
    // The word "response" tells a refusal by the portal from a BindShortcuts call that itself
    // failed, which reads "portal bind_shortcuts: ".
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("portal bind_shortcuts response: ")) << status;
    // A failed setup closes nothing.
    EXPECT_TRUE(portal.entries("Close").empty());
  }
}

TEST_F(PortalTest, ActivatedAndDeactivatedDriveAHoldDictation) {
  set([](settings::Settings& s) { s.mode = settings::ShortcutMode::Hold; });
  StandIn portal({"--trigger", ""});
  shortcuts::register_shortcuts(t.app);
  json status = status_after(2);
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["trigger"], "Ctrl+Alt+Space");  // the portal described nothing
  std::string session = portal.entries("CreateSession").at(0);

  // Two presses that must be ignored: ids are compared with their letter case, and the second
  // signal belongs to another session.
  portal.emit("Activated", session, "Dictate");
  portal.emit("Activated", "/org/freedesktop/portal/desktop/session/other/x", "dictate");
  // Nothing marks a signal as ignored, so the test can only watch for a while that no dictation
  // starts.
  EXPECT_TRUE(stays([&] { return !t.active(); }, 300ms));
  portal.emit("Activated", session, "dictate");
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  portal.emit("Deactivated", session, "dictate");
  ASSERT_TRUE(eventually([&] { return !t.active(); }));
  EXPECT_EQ(t.engine->runs(), 1u);
}

// A quick tap sends the press and its release together: the release is
// never taken first, which would leave a hold dictation running.
TEST_F(PortalTest, ATapInHoldModeStartsAndStops) {
  set([](settings::Settings& s) { s.mode = settings::ShortcutMode::Hold; });
  StandIn portal({});
  shortcuts::register_shortcuts(t.app);
  ASSERT_EQ(status_after(2)["registered"], true);
  std::string session = portal.entries("CreateSession").at(0);
  for (unsigned round = 1; round <= 20; ++round) {
    SCOPED_TRACE("tap " + std::to_string(round));
    portal.emit("Activated,Deactivated", session, "dictate");
    // The run count is awaited first. Before the press is handled no dictation is active either,
    // so waiting only for the end could pass too early.
    ASSERT_TRUE(eventually([&] { return t.engine->runs() == round; }));
    ASSERT_TRUE(eventually([&] { return !t.active(); }));
  }
}

TEST_F(PortalTest, ReRegistrationClosesTheOldSession) {
  StandIn portal({});
  shortcuts::register_shortcuts(t.app);
  ASSERT_EQ(status_after(2)["registered"], true);
  set([](settings::Settings& s) { s.shortcut = "Ctrl+Alt+D"; });
  shortcuts::register_shortcuts(t.app);
  ASSERT_TRUE(eventually([&] { return portal.entries("Close").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return portal.entries("CreateSession").size() == 2; }));
  auto sessions = portal.entries("CreateSession");
  EXPECT_EQ(portal.entries("Close")[0], sessions[0]);
  EXPECT_EQ(status_after(4)["registered"], true);
}

// Two registrations overlap while the portal holds both answers: the old
// task's report is dropped, and a press on the new session starts one
// dictation (the old task neither reports nor handles it).
TEST_F(PortalTest, AStopWhileBindingWaitsEndsTheOldTaskQuietly) {
  StandIn portal({"--hold-bind"});
  shortcuts::register_shortcuts(t.app);
  ASSERT_TRUE(eventually([&] { return portal.entries("BindShortcuts").size() == 1; }, 10s));
  shortcuts::register_shortcuts(t.app);
  // Both tasks now wait for their answers, and the first has already been told to stop. Releasing
  // earlier would not test the overlap.
  ASSERT_TRUE(eventually([&] { return portal.entries("BindShortcuts").size() == 2; }, 10s));
  portal.release_bind();
  ASSERT_TRUE(eventually([&] { return portal.entries("Close").size() == 1; }, 10s));
  auto sessions = portal.entries("CreateSession");
  EXPECT_EQ(portal.entries("Close")[0], sessions[0]);
  // The three events are the first status of each registration and the outcome of the new one. A
  // fourth would be the old task's report.
  EXPECT_TRUE(stays([&] { return t.events().size() == 3; }, 300ms)) << t.events().size();
  EXPECT_EQ(t.events().back()["registered"], true);

  portal.emit("Activated", sessions[1], "dictate");
  // The old session is closed by now. If its press were taken as well, it would count as a second
  // press, which in toggle mode stops the dictation.
  portal.emit("Activated", sessions[0], "dictate");
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  EXPECT_TRUE(stays([&] { return t.active(); }, 300ms));
  EXPECT_EQ(t.engine->runs(), 1u);
}

}  // namespace
