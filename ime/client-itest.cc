// The engine client against stand-in engines on a private bus: the peer
// check and its cached proxy, the owner wait, the signal streams.
#include "ime/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "ime/runtime.h"
#include "ime/testing/private-bus.h"

namespace ime::client {
namespace {

using namespace std::chrono_literals;
using async::Task;
using supervisor::SupervisorStatus;
using testing_support::ScopedEnv;

// Counts the peer-check questions the client's connection sends to the bus.
struct BusQuestions {
  // Atomic because GDBus runs connection filters on its own worker thread, while the tests read
  // the counts from the test thread.
  std::atomic<int> name_owner{0};
  std::atomic<int> pid{0};
  int total() const { return name_owner + pid; }
};

// Outgoing method calls only: the bus's replies and signals pass through the same filter with
// incoming set. The message is handed back unchanged, so counting does not disturb the traffic.
GDBusMessage* count_questions(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    auto* questions = static_cast<BusQuestions*>(data);
    const char* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "GetNameOwner") == 0) ++questions->name_owner;
    if (g_strcmp0(member, "GetConnectionUnixProcessID") == 0) ++questions->pid;
  }
  return message;
}

// Answers every method call it overhears, to anyone, with an error: the
// forger's reply races the real one.
GDBusMessage* forge_error_replies(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  // Built from the overheard call, the error carries that call's serial and is addressed to its
  // sender, so only the connection it comes from tells it apart from the true reply.
  GDBusMessage* reply = g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.Failed", "forged");
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  // A filter owns the message it is given. Returning null swallows the call, so GDBus does not
  // also answer it on the forger's behalf, and the reference has to be dropped here.
  g_object_unref(message);
  return nullptr;
}

class ClientTest : public ::testing::Test {
 protected:
  // The address is in the environment before SetUp runs, where connect_session_bus is called
  // without one.
  ClientTest() : env_("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()) {}

  void SetUp() override {
    runtime_ = Runtime::start("quorvane-ime").value();
    control_ = testing::connect_blocking(bus_.address());
    // Each test plays the supervisor through status_, and the client sees what is sent through the
    // receiver bound into it. Until a test sends something, the status is starting.
    auto [sender, receiver] = make_watch(SupervisorStatus::starting());
    status_ = std::move(sender);
    // The receiver is a parameter and not a capture: a Task starts only when awaited, and
    // parameters are copied into the coroutine frame while captures stay behind in the lambda
    // object.
    auto client = runtime_->block_on(
        [](supervisor::StatusReceiver status) -> Task<std::optional<ImeClient>> {
          auto connection = co_await connect_session_bus();
          if (!connection.ok()) co_return std::nullopt;
          co_return bind(connection.value(), status);
        }(receiver),
        5s);
    // Two layers can be empty: the outer one when the 5 s run out, the inner one when the
    // connection failed.
    ASSERT_TRUE(client && *client);
    client_ = **client;
    g_dbus_connection_add_filter(client_.connection.get(), count_questions, &questions_, nullptr);
  }

  // Members are destroyed only after TearDown returns, so the runtime is shut down while the bus,
  // the client and the counters its work may use still exist.
  void TearDown() override {
    runtime_->shutdown();
    g_object_unref(control_);
  }

  // A stand-in engine that owns the service; its pid.
  std::uint32_t start_engine() {
    // The wait goes over control_, which has no counting filter, so starting an engine adds
    // nothing to questions_. EXPECT is used because a gtest ASSERT cannot stand in a function that
    // returns a value.
    engine_ = testing::start_helper("stub-engine.py");
    EXPECT_TRUE(testing::wait_for_name(control_, kService, 10s));
    return engine_.pid();
  }

  void stub_set(const char* key, const std::string& value) {
    call_stub("Set", g_variant_new("(ss)", key, value.c_str()));
  }
  // args is the text of the whole argument tuple and travels as a plain string, so a test can ask
  // for a signal with the wrong types or order.
  void stub_emit(const char* member, const char* args) { call_stub("Emit", g_variant_new("(ss)", member, args)); }
  void call_stub(const char* method, GVariant* params) {
    GError* error = nullptr;
    // The call takes over the floating reference of params, so callers pass a fresh g_variant_new
    // and do not free it.
    GVariant* reply = g_dbus_connection_call_sync(control_, kService, "/com/quorvane/Stub", "com.quorvane.Stub", method,
                                                  params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);
  }

  // Subscribed on the loop thread, where its signals arrive; the round trip
  // after it makes sure the bus has the match rule.
  std::shared_ptr<dbus::SignalStream> subscribe_to(const char* member) {
    // The bus handles one connection's messages in order, so once the Ping is answered the match
    // rule sent before it is in force. Without that, a signal emitted right after subscribing
    // could be missed.
    auto stream = run([](ImeClient client, const char* name) -> Task<std::shared_ptr<dbus::SignalStream>> {
      auto subscribed = subscribe(client, name);
      co_await dbus::call(client.connection.get(), dbus::kBusName, dbus::kBusPath, "org.freedesktop.DBus.Peer", "Ping",
                          nullptr, nullptr);
      co_return subscribed;
    }(client_, member));
    return stream ? *stream : nullptr;
  }

  // An empty optional means the task did not finish within the limit. A call that finished but
  // failed is a filled optional holding an error, so tests look at both layers.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 5s) {
    return runtime_->block_on(std::move(task), limit);
  }

  // Declaration order matters: env_ is built from the address of bus_, so bus_ must come first,
  // and it is then also destroyed last.
  testing::PrivateBus bus_;
  ScopedEnv env_;
  std::shared_ptr<Runtime> runtime_;
  GDBusConnection* control_ = nullptr;
  supervisor::StatusSender status_;
  ImeClient client_;
  BusQuestions questions_;
  process::Child engine_;
};

TEST_F(ClientTest, TheFirstCallChecksThePeerLaterCallsAndSignalsDoNot) {
  status_.send(SupervisorStatus::running(start_engine()));
  auto status = run(get_status(client_));
  ASSERT_TRUE(status && status->ok()) << (status ? status->error().text() : "no answer");
  EXPECT_EQ(questions_.name_owner, 1);
  EXPECT_EQ(questions_.pid, 1);

  auto stream = subscribe_to("FocusChanged");
  const int after_subscribing = questions_.total();  // GDBus asks once for its own match
  // These three calls and the signal below must all rely on the peer already checked: one more
  // question for any of them would push the total past after_subscribing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(get_focus(client_)));
  stub_emit("FocusChanged", "(true, 'ctx-9', 'gtk3-im:app', uint32 10)");
  auto focus = run(poll_focus_changed(client_, stream));
  ASSERT_TRUE(focus && *focus);
  EXPECT_EQ(**focus, (EngineFocus{true, "ctx-9", "gtk3-im:app", 10}));
  EXPECT_EQ(questions_.total(), after_subscribing);
}

TEST_F(ClientTest, AnotherProcessOwningTheNameIsNeverTalkedTo) {
  const std::uint32_t owner = start_engine();
  testing::PrivateBus unrelated;  // any other live process stands for the started engine
  const std::uint32_t started = unrelated.pid();
  status_.send(SupervisorStatus::running(started));
  const std::string expected = "not talking to the Quorvane engine: com.quorvane.Ime is owned by pid " +
                               std::to_string(owner) + ", not by the engine Quorvane started (pid " +
                               std::to_string(started) + ")";

  // Two reads and a write are tried, since each must be refused before anything reaches the wrong
  // owner. The status pid is live but differs from the owner's, so the comparison itself has to
  // fail.
  auto status = run(get_status(client_));
  auto focus = run(get_focus(client_));
  auto commit = run(commit_for(client_, "ctx-1", "secret words", 1));
  for (const ImeError& error : {status->error(), focus->error(), commit->error()}) {
    EXPECT_EQ(error.kind, ImeError::Kind::NotOurs);
    EXPECT_EQ(error.text(), expected);
  }

  // Its signals are not believed.
  auto stream = subscribe_to("FocusChanged");
  stub_emit("FocusChanged", "(true, 'ctx-9', 'gtk3-im:app', uint32 0)");
  // A dropped signal can only be shown by silence: the poll keeps waiting, and the empty result
  // comes from the 500 ms limit.
  auto signal = run(poll_focus_changed(client_, stream), 500ms);
  EXPECT_FALSE(signal);

  status_.send(SupervisorStatus::external_instance());
  auto external = run(get_status(client_));
  EXPECT_EQ(external->error().text(),
            "not talking to the Quorvane engine: another process owns com.quorvane.Ime, so the engine Quorvane "
            "started exited");
}

TEST_F(ClientTest, NoEngineRunningAsksNothingOfTheBus) {
  // An engine that could answer is on the bus, so NotRunning below must come from the status and
  // not from a missing owner.
  start_engine();
  // A running status with pid 0 belongs in this list: it names no process to compare the owner
  // with, and counts as not running.
  for (const auto& status : {SupervisorStatus::starting(), SupervisorStatus::restarting("ibus-daemon restarted"),
                             SupervisorStatus::failed("x"), SupervisorStatus::stopped(), SupervisorStatus::running(0)}) {
    status_.send(status);
    auto reply = run(commit_for(client_, "ctx-1", "text", 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error(), ImeError::not_running()) << supervisor::debug_form(status);
  }
  EXPECT_EQ(questions_.total(), 0);
}

TEST_F(ClientTest, AGoneEngineIsForgottenAndARestartedOneCheckedAgain) {
  const std::uint32_t first = start_engine();
  status_.send(SupervisorStatus::running(first));
  ASSERT_TRUE(run(get_status(client_))->ok());
  // The proxy is addressed to the connection's unique name, not to the service name. A bus does
  // not hand out a unique name twice, so the restarted engine must show a different one.
  const std::string first_name = client_.verified->proxy->destination;

  // The checked connection leaves the bus: the bus answers ServiceUnknown.
  engine_ = {};
  // The bus lets the name go once the killed process has ended, which a busy
  // machine can hold back for seconds.
  ASSERT_TRUE(testing_support::eventually([&] { return !testing::wait_for_name(control_, kService, 10ms); }, 60s));
  // The status still says running with the first pid, so this call goes out to the remembered
  // connection and its failure is what clears the proxy. The pid stays.
  auto gone = run(get_status(client_));
  EXPECT_EQ(gone->error(), ImeError::not_running());
  EXPECT_FALSE(client_.verified->proxy);
  EXPECT_EQ(client_.verified->pid, first);

  // The restarted engine has another pid: the full check runs again.
  const std::uint32_t second = start_engine();
  status_.send(SupervisorStatus::running(second));
  ASSERT_TRUE(run(get_status(client_))->ok());
  EXPECT_EQ(client_.verified->pid, second);
  EXPECT_NE(client_.verified->proxy->destination, first_name);
  // One question for each engine process: 1 for the first, 1 for the second, and none for the
  // failed call between them.
  EXPECT_EQ(questions_.name_owner, 2);
}

// No engine method is called here, so the proxy read further down must have been filled in by the
// signal side alone.
TEST_F(ClientTest, SignalsMustComeFromTheCheckedConnectionWithTheirOwnSignature) {
  status_.send(SupervisorStatus::running(start_engine()));
  auto focus_stream = subscribe_to("FocusChanged");
  auto active_stream = subscribe_to("ActiveChanged");
  auto withdrawn_stream = subscribe_to("PreeditWithdrawn");
  // This has the types (ssub) where FocusChanged carries (bssu). The poll must skip it and return
  // the next signal, the one with false and empty strings.
  stub_emit("FocusChanged", "('ctx-2', 'gtk3-im:app', uint32 8, true)");  // arguments out of order
  stub_emit("FocusChanged", "(false, '', '', uint32 0)");
  stub_emit("ActiveChanged", "(true, 'quorvane')");
  stub_emit("PreeditWithdrawn", "('ctx-2', 'focus out', 'gtk3-im:app')");
  auto focus = run(poll_focus_changed(client_, focus_stream));
  ASSERT_TRUE(focus && *focus);
  EXPECT_EQ(**focus, (EngineFocus{false, "", "", 0}));
  auto active = run(poll_active_changed(client_, active_stream));
  ASSERT_TRUE(active && *active);
  EXPECT_TRUE((*active)->active);
  EXPECT_EQ((*active)->global_engine, "quorvane");
  auto withdrawn = run(poll_preedit_withdrawn(client_, withdrawn_stream));
  ASSERT_TRUE(withdrawn && *withdrawn);
  EXPECT_EQ((*withdrawn)->third, "gtk3-im:app");

  // A signal from any other connection is not believed.
  EXPECT_TRUE(*run(verify_sender(client_, client_.verified->proxy->destination)));
  EXPECT_FALSE(*run(verify_sender(client_, g_dbus_connection_get_unique_name(control_))));
  EXPECT_FALSE(*run(verify_sender(client_, "")));
  // Path, interface, member and types are all right, so only the sender differs. Addressed to the
  // client's unique name, it arrives without needing a match rule.
  g_dbus_connection_emit_signal(control_, g_dbus_connection_get_unique_name(client_.connection.get()), kObjectPath,
                                kInterface, "FocusChanged", g_variant_new("(bssu)", TRUE, "forged", "x", 0), nullptr);
  // Sent over the same connection after the forged signal, so the bus has already passed that one
  // on. Getting "real" first therefore shows that the other was skipped, not merely late.
  stub_emit("FocusChanged", "(true, 'real', 'gtk3-im:app', uint32 0)");
  auto next = run(poll_focus_changed(client_, focus_stream));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->context_id, "real");
}

// No status is sent in this test: the wait finds an owner while the status is still starting.
TEST_F(ClientTest, TheOwnerWait) {
  // Nobody owns the name: the wait ends with NotRunning at its limit.
  auto start = std::chrono::steady_clock::now();
  auto none = run(wait_for_owner(client_, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(none->error(), ImeError::not_running());

  // An owner that comes late is found.
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    start_engine();
  });
  // The outer limit is longer than the wait's own 10 s, so a wait that fails ends by its own
  // deadline and reports an error.
  auto found = run(wait_for_owner(client_, 10s), 12s);
  // Joined before going on, because the thread writes engine_ and uses the fixture.
  late.join();
  EXPECT_TRUE(found && found->ok());

  // An owner that is already there is found at once.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(wait_for_owner(client_, 5s))->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // one round trip, not a 5 s wait

  // A question that keeps failing ends at the deadline, not earlier.
  g_dbus_connection_close_sync(client_.connection.get(), nullptr, nullptr);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(wait_for_owner(client_, 300ms))->error(), ImeError::not_running());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(ClientTest, ActivationAndWriteReplies) {
  status_.send(SupervisorStatus::running(start_engine()));
  EXPECT_TRUE(run(set_active(client_, true))->ok());
  stub_set("activate", "IBus did not enable the engine");
  EXPECT_EQ(run(set_active(client_, false))->error(), ImeError::engine("IBus did not enable the engine"));
  // The same kind of text is treated differently by the two calls: activation turns it into an
  // engine error, while a write hands it back as its value, refusal or not.
  stub_set("reply", "refused-password");
  EXPECT_EQ(run(commit_for(client_, "ctx-1", "hello", 1))->value(), "refused-password");
  // 'active' holds a string instead of a boolean. It reads as false, and the other fields are
  // still taken, rather than the whole reply failing.
  stub_set("status", "{'active': <'yes'>, 'previous_engine': <'xkb:us::eng'>, 'pid': <uint32 42>}");
  auto status = run(get_status(client_));
  ASSERT_TRUE(status && status->ok());
  EXPECT_FALSE(status->value().active);
  EXPECT_EQ(status->value().previous_engine, "xkb:us::eng");
  EXPECT_EQ(status->value().pid, 42u);
}

TEST_F(ClientTest, RepliesFromAnyOtherConnectionAreIgnored) {
  status_.send(SupervisorStatus::running(start_engine()));
  GDBusConnection* forger = testing::connect_blocking(bus_.address());
  // The filter is in place before the match rule, so no overheard call slips by unanswered.
  g_dbus_connection_add_filter(forger, forge_error_replies, nullptr, nullptr);
  GVariant* added = g_dbus_connection_call_sync(forger, dbus::kBusName, dbus::kBusPath, dbus::kBusInterface, "AddMatch",
                                                g_variant_new("(s)", "eavesdrop='true',type='method_call'"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_TRUE(added);
  g_variant_unref(added);

  // The peer check and the write both get their real answers.
  for (int i = 0; i < 3; ++i) {
    // Forgetting the peer makes each round repeat the check, so the forged errors race the bus's
    // answers as well as the engine's.
    forget_verified(client_);
    auto reply = run(commit_for(client_, "ctx-1", "Hello world", i + 1));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok()) << reply->error().text();
    EXPECT_EQ(reply->value(), "ok");
  }
  // The forger has to go before the next question, which is itself a method call it would overhear
  // and answer.
  g_dbus_connection_close_sync(forger, nullptr, nullptr);
  g_object_unref(forger);
  GVariant* calls = g_dbus_connection_call_sync(control_, kService, "/com/quorvane/Stub", "com.quorvane.Stub", "Calls",
                                                nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                nullptr);
  ASSERT_TRUE(calls);
  GVariant* list = g_variant_get_child_value(calls, 0);
  // Three writes and three recorded calls: each write reached the engine once, with none lost or
  // sent again because of a forged error.
  EXPECT_EQ(g_variant_n_children(list), 3u);
  g_variant_unref(list);
  g_variant_unref(calls);
}

}  // namespace
}  // namespace ime::client
