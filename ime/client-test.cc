// Decoding of the engine's replies and status, the client's error texts and
// the supervisor status renderings.
#include "ime/client.h"

#include <gtest/gtest.h>

#include "ime/supervisor.h"

namespace ime::client {
namespace {

using Kind = ImeEngineReply::Kind;

// Pins that matching is exact: a different case, a leading space or a trailing newline turns "ok"
// into Other. Known words come back with empty text, while Other carries the reply unchanged, so
// an unexpected answer can still be shown.
TEST(ParseReply, OnlyTheExactWordsAreKnown) {
  struct Case {
    const char* reply;
    ImeEngineReply expected;
  } cases[] = {
      {"ok", {Kind::Ok, ""}},
      {"no-focus", {Kind::NoFocus, ""}},
      {"refused-password", {Kind::RefusedPassword, ""}},
      {"not-active", {Kind::NotActive, ""}},
      {"focus-changed", {Kind::FocusChanged, ""}},
      {"stale", {Kind::Stale, ""}},
      {"OK", {Kind::Other, "OK"}},
      {" ok", {Kind::Other, " ok"}},
      {"ok\n", {Kind::Other, "ok\n"}},
      {"", {Kind::Other, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reply(c.reply), c.expected) << '"' << c.reply << '"';
}

// Builds a status dictionary from GVariant text, which lets a test choose the exact type of each
// value. When the text does not parse, GLib sets the error and returns null; the expectation
// records the failure and the test carries on with an empty reference.
VariantRef dict(const char* text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  return VariantRef::adopt(value);
}

TEST(StatusDecoding, TakesOnlyValuesOfTheirOwnTypeAndDefaultsTheRest) {
  // An empty dictionary is a valid status. The temporary from dict lives to the end of the
  // statement, and decode_status copies its strings, so the result does not depend on it.
  auto empty = decode_status(dict("@a{sv} {}").get());
  EXPECT_FALSE(empty.active);
  EXPECT_EQ(empty.global_engine, "");
  EXPECT_EQ(empty.purpose, 0u);
  EXPECT_EQ(empty.pid, 0u);
  EXPECT_EQ(empty.ibus_daemon, "");

  // The unknown key 'extra' must be ignored and must not disturb its neighbours. The uint32
  // annotations matter, because a bare number in GVariant text is an int32 and would decode as 0.
  auto full = decode_status(dict("{'active': <true>, 'global_engine': <'quorvane'>, 'previous_engine': <'xkb:us::eng'>,"
                                 " 'has_text_focus': <true>, 'context_id': <'/ic/7'>, 'client': <'gtk3-im:app'>,"
                                 " 'purpose': <uint32 10>, 'preedit': <'tent'>, 'engine_version': <'0.1.9'>,"
                                 " 'ibus_version': <'1.5.27'>, 'pid': <uint32 4200>, 'ibus_daemon': <'5f0c1e'>,"
                                 " 'extra': <1>}")
                                .get());
  EXPECT_TRUE(full.active);
  EXPECT_EQ(full.global_engine, "quorvane");
  EXPECT_EQ(full.previous_engine, "xkb:us::eng");
  EXPECT_TRUE(full.has_text_focus);
  EXPECT_EQ(full.context_id, "/ic/7");
  EXPECT_EQ(full.client, "gtk3-im:app");
  EXPECT_EQ(full.purpose, 10u);
  EXPECT_EQ(full.preedit, "tent");
  EXPECT_EQ(full.ibus_version, "1.5.27");
  EXPECT_EQ(full.pid, 4200u);
  EXPECT_EQ(full.ibus_daemon, "5f0c1e");

  // A string where a boolean belongs, an object path or a nested variant
  // where a string belongs, a signed number where an unsigned one belongs.
  auto wrong = decode_status(dict("{'active': <'true'>, 'global_engine': <objectpath '/x'>,"
                                  " 'previous_engine': <<'nested'>>, 'purpose': <int32 8>, 'pid': <uint64 5>}")
                                 .get());
  EXPECT_FALSE(wrong.active);
  EXPECT_EQ(wrong.global_engine, "");
  EXPECT_EQ(wrong.previous_engine, "");
  EXPECT_EQ(wrong.purpose, 0u);
  EXPECT_EQ(wrong.pid, 0u);
}

// The service name is spelled out here and not taken from kService, so a change to that constant
// fails this test. NotRunning takes no detail, unlike the other kinds shown.
TEST(ImeErrorText, FormsOfEachKind) {
  EXPECT_EQ(ImeError::dbus("boom").text(), "D-Bus error: boom");
  EXPECT_EQ(ImeError::not_running().text(),
            "Quorvane IBus engine is not running (no owner for com.quorvane.Ime)");
  EXPECT_EQ(ImeError::engine("IBus did not enable the engine").text(),
            "engine error: IBus did not enable the engine");
  EXPECT_EQ(ImeError::not_ours("x").text(), "not talking to the Quorvane engine: x");
}

// The names are compared whole, so "ServiceUnknownX" stays an ordinary D-Bus error although it
// begins with a known name. AccessDenied stays one too: the bus refused the call, which does not
// show that the engine is absent.
TEST(MapDbusError, OnlyTheTwoMissingOwnerNamesMeanNotRunning) {
  struct Case {
    const char* name;
    ImeError::Kind kind;
  } cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", ImeError::Kind::NotRunning},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", ImeError::Kind::NotRunning},
      {"org.freedesktop.DBus.Error.AccessDenied", ImeError::Kind::DBus},
      {"org.freedesktop.DBus.Error.ServiceUnknownX", ImeError::Kind::DBus},
  };
  for (const auto& c : cases) {
    GError* error = g_dbus_error_new_for_dbus_error(c.name, "text");
    EXPECT_EQ(map_dbus_error(error).kind, c.kind) << c.name;
    g_error_free(error);
  }
  // An error raised locally by GIO carries no remote error name, so it must become a D-Bus error
  // with its message unchanged.
  GError* local = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
  ImeError mapped = map_dbus_error(local);
  EXPECT_EQ(mapped.kind, ImeError::Kind::DBus);
  EXPECT_EQ(mapped.text(), "D-Bus error: The connection is closed");
  g_error_free(local);
}

// The debug form quotes the reason and escapes quotes and newlines, while the text form inserts it
// raw. The Failed row holds both characters, so it shows the difference: its text form still ends
// in a real newline.
TEST(SupervisorStatusForms, DebugAndTextForms) {
  using supervisor::SupervisorStatus;
  struct Case {
    SupervisorStatus status;
    const char* debug;
    const char* text;
  } cases[] = {
      {SupervisorStatus::starting(), "Starting", "starting"},
      {SupervisorStatus::running(4200), "Running { pid: 4200 }", "running (pid 4200)"},
      {SupervisorStatus::external_instance(), "ExternalInstance", "served by another process"},
      {SupervisorStatus::restarting("ibus-daemon restarted"), "Restarting { reason: \"ibus-daemon restarted\" }",
       "restarting (ibus-daemon restarted)"},
      {SupervisorStatus::failed("spawn \"x\": no\n"), "Failed { reason: \"spawn \\\"x\\\": no\\n\" }",
       "failed: spawn \"x\": no\n"},
      {SupervisorStatus::stopped(), "Stopped", "stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisor::debug_form(c.status), c.debug);
    EXPECT_EQ(supervisor::text_form(c.status), c.text);
  }
}

// 1000 ms is the first value written in seconds, and a whole number of seconds has no decimal
// point. Larger values stay in seconds: 300000 ms is "300s", not minutes.
TEST(CompactDuration, MillisecondsBelowASecondSecondsFromThere) {
  using std::chrono::milliseconds;
  EXPECT_EQ(supervisor::compact_duration(milliseconds(200)), "200ms");
  EXPECT_EQ(supervisor::compact_duration(milliseconds(1000)), "1s");
  EXPECT_EQ(supervisor::compact_duration(milliseconds(300000)), "300s");
  EXPECT_EQ(supervisor::compact_duration(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace ime::client
