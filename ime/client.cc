/*
 * Talks to the input engine over D-Bus, after checking that the process behind the service name is
 * the one the supervisor started. A client is made by connecting and then binding; it is passed by
 * value, and its copies share one slot with the last verified proxy. Method calls and received
 * signals are checked through checked_proxy, which compares the name owner's pid with the
 * supervisor's. A call that finds its connection gone empties the slot, so the next one verifies
 * afresh. Writes return the engine's word unparsed, in the form parse_reply reads.
 */
#include "ime/client.h"

#include <fmt/format.h>

#include "ime/runtime.h"

namespace ime::client {

using async::Task;
using supervisor::SupervisorStatus;

std::string ImeError::text() const {
  // NotRunning and Gone have fixed texts and ignore detail; the other kinds put it after their
  // prefix.
  switch (kind) {
    case Kind::DBus:
      return fmt::format("D-Bus error: {}", detail);
    case Kind::NotRunning:
      return fmt::format("Quorvane IBus engine is not running (no owner for {})", kService);
    case Kind::Engine:
      return fmt::format("engine error: {}", detail);
    case Kind::NotOurs:
      return fmt::format("not talking to the Quorvane engine: {}", detail);
    case Kind::Gone:
      return "the engine process that received the write left without telling what became of it";
  }
  return detail;
}

Task<core::Result<dbus::Connection, std::string>> connect_session_bus() {
  // The address lookup goes through the runtime's blocking call and is awaited, and no connection
  // is tried if it fails. Both failures come back as plain message strings, not as ImeError.
  auto address = co_await Runtime::current()->blocking([] { return dbus::session_bus_address(); });
  if (!address.ok()) co_return core::err(address.error().message());
  auto connection = co_await dbus::connect(address.value());
  if (!connection.ok()) co_return core::err(connection.error().message());
  co_return connection.value();
}

ImeClient bind(dbus::Connection connection, supervisor::StatusReceiver status) {
  ImeClient client;
  // The connection is copied here before the next line moves it away; swapped, the proxy would get
  // a moved-from connection. This proxy addresses the service name, whereas checked_proxy returns
  // one addressed to a single verified connection.
  client.engine = EngineProxy{connection, kService};
  client.connection = std::move(connection);
  client.verified = std::make_shared<VerifiedSlot>();
  client.status = std::move(status);
  return client;
}

// Polls the bus until some process owns the service name; whose process it is gets checked later,
// in checked_proxy. A failed query counts as no owner yet and is retried until the deadline.
Task<ImeResult<core::Unit>> wait_for_owner(ImeClient client, std::chrono::milliseconds limit) {
  Runtime* runtime = Runtime::current();
  const auto deadline = Runtime::Clock::now() + limit;
  for (;;) {
    auto reply = co_await dbus::call(client.connection.get(), dbus::kBusName, dbus::kBusPath, dbus::kBusInterface,
                                     "NameHasOwner", g_variant_new("(s)", kService), "(b)");
    if (reply.ok()) {
      gboolean has_owner = FALSE;
      g_variant_get(reply.value().get(), "(b)", &has_owner);
      if (has_owner) co_return core::Unit{};
    }
    // Tested after the query, so even a limit of zero asks once. With a limit of 120 ms and
    // instant replies, the queries fall at about 0, 50, 100 and 150 ms, and the last one ends the
    // wait.
    if (Runtime::Clock::now() >= deadline) co_return core::err(ImeError::not_running());
    co_await runtime->sleep(std::chrono::milliseconds(50));
  }
}

// Returns a proxy for the engine process the supervisor reports, from the shared slot when its pid
// still matches, otherwise after asking the bus who owns the name and which pid that owner has.
// Nothing is sent to the engine itself.
Task<ImeResult<EngineProxy>> checked_proxy(ImeClient client) {
  const SupervisorStatus status = client.status.borrow();
  if (status.kind == SupervisorStatus::Kind::ExternalInstance) {
    co_return core::err(
        ImeError::not_ours(fmt::format("another process owns {}, so the engine Quorvane started exited", kService)));
  }
  if (status.kind != SupervisorStatus::Kind::Running || status.pid == 0) co_return core::err(ImeError::not_running());
  // The pid is fixed here for the whole check, so a status change during the awaits below cannot
  // alter what the owner is compared with.
  const std::uint32_t expected = status.pid;
  {
    // The lock ends with this block, before the first co_await. Held across one, it would block
    // other users of the slot, and the coroutine might resume on a thread that does not own the
    // mutex.
    std::lock_guard lock(client.verified->mutex);
    // Both conditions are needed: the slot may be empty, and after a restart from pid 4200 to 4300
    // the stored proxy still names the old connection.
    if (client.verified->proxy && client.verified->pid == expected) co_return *client.verified->proxy;
  }

  auto owner = co_await dbus::call(client.connection.get(), dbus::kBusName, dbus::kBusPath, dbus::kBusInterface,
                                   "GetNameOwner", g_variant_new("(s)", kService), "(s)");
  if (!owner.ok()) co_return core::err(ImeError::dbus(owner.error().message()));
  const gchar* unique = nullptr;
  g_variant_get(owner.value().get(), "(&s)", &unique);
  // The format "&s" borrows the string from the reply, so it is copied for the later call and the
  // proxy.
  std::string unique_name = unique ? unique : "";

  // Asks about the unique name, not kService. Should the service name change hands between the two
  // calls, the pid still belongs to the connection the proxy will address.
  auto pid_reply = co_await dbus::call(client.connection.get(), dbus::kBusName, dbus::kBusPath, dbus::kBusInterface,
                                       "GetConnectionUnixProcessID", g_variant_new("(s)", unique_name.c_str()), "(u)");
  if (!pid_reply.ok()) co_return core::err(ImeError::dbus(pid_reply.error().message()));
  guint32 owner_pid = 0;
  g_variant_get(pid_reply.value().get(), "(u)", &owner_pid);
  if (owner_pid != expected) {
    co_return core::err(ImeError::not_ours(fmt::format("{} is owned by pid {}, not by the engine Quorvane started (pid {})",
                                                       kService, owner_pid, expected)));
  }

  // The bus does not reuse unique names while it runs, so calls through this proxy fail once the
  // process has left and do not reach its successor.
  EngineProxy proxy{client.connection, unique_name};
  {
    std::lock_guard lock(client.verified->mutex);
    client.verified->pid = expected;
    client.verified->proxy = proxy;
  }
  co_return proxy;
}

Task<bool> verify_sender(ImeClient client, std::string sender) {
  auto proxy = co_await checked_proxy(client);
  // The sender is compared with the unique name, so the service name itself would not match. A
  // failed check counts as a mismatch.
  co_return proxy.ok() && !sender.empty() && sender == proxy.value().destination;
}

void forget_verified(const ImeClient& client) {
  std::lock_guard lock(client.verified->mutex);
  // The pid may stay, because checked_proxy requires a stored proxy before it trusts the pid.
  client.verified->proxy.reset();
}

namespace {
// One call to the engine connection `destination`, with the error mapping.
Task<ImeResult<VariantRef>> call_at(ImeClient client, std::string destination, const char* method,
                                    VariantRef arguments, const char* reply_type, dbus::ReplyWait wait) {
  auto reply = co_await dbus::call(client.connection.get(), destination, kObjectPath, kInterface, method,
                                   arguments.get(), reply_type, wait);
  if (!reply.ok()) {
    ImeError error = map_dbus_error(reply.error().get());
    // Here the bus no longer knows the verified connection, so the slot is stale. Other errors,
    // such as a refused call, leave it in place.
    if (error.kind == ImeError::Kind::NotRunning) forget_verified(client);
    co_return core::err(std::move(error));
  }
  co_return reply.value();
}
}  // namespace

Task<ImeResult<VariantRef>> call_engine(ImeClient client, const char* method, GVariant* params,
                                        const char* reply_type, dbus::ReplyWait wait) {
  // Held here so that a call that never goes out frees its arguments.
  VariantRef arguments = VariantRef::adopt(params);
  auto proxy = co_await checked_proxy(client);
  if (!proxy.ok()) co_return core::err(proxy.error());
  co_return co_await call_at(client, proxy.value().destination, method, std::move(arguments), reply_type, wait);
}

Task<ImeResult<ImeEngineStatus>> get_status(ImeClient client) {
  auto reply = co_await call_engine(client, "GetStatus", nullptr, "(a{sv})");
  if (!reply.ok()) co_return core::err(reply.error());
  // Returns a new reference, which is released below once decode_status has copied the strings
  // out.
  GVariant* dict = g_variant_get_child_value(reply.value().get(), 0);
  ImeEngineStatus status = decode_status(dict);
  g_variant_unref(dict);
  co_return status;
}

Task<ImeResult<EngineFocus>> get_focus(ImeClient client) {
  auto reply = co_await call_engine(client, "GetFocus", nullptr, "(bssu)");
  if (!reply.ok()) co_return core::err(reply.error());
  // g_variant_get writes a gboolean, which is an int, so a bool variable would be too small. The
  // borrowed strings point into the reply, which outlives the building of the result.
  gboolean has_text_focus = FALSE;
  const gchar* context_id = nullptr;
  const gchar* name = nullptr;
  guint32 purpose = 0;
  g_variant_get(reply.value().get(), "(b&s&su)", &has_text_focus, &context_id, &name, &purpose);
  co_return EngineFocus{has_text_focus != FALSE, context_id, name, purpose};
}

namespace {
std::string word_of(const VariantRef& reply) {
  const gchar* word = nullptr;
  g_variant_get(reply.get(), "(&s)", &word);
  return word ? word : "";
}

Task<ImeResult<std::string>> reply_word(ImeClient client, const char* method, GVariant* params,
                                        dbus::ReplyWait wait) {
  auto reply = co_await call_engine(client, method, params, "(s)", wait);
  if (!reply.ok()) co_return core::err(reply.error());
  co_return word_of(reply.value());
}

// A write's word from the process it reached, however long that takes.
Task<ImeResult<std::string>> write_word(ImeClient client, std::string destination, const char* method,
                                        VariantRef arguments) {
  auto reply = co_await call_at(client, std::move(destination), method, std::move(arguments), "(s)",
                                dbus::ReplyWait::Unlimited);
  if (!reply.ok()) co_return core::err(reply.error());
  co_return word_of(reply.value());
}

// The call went to the connection the peer check verified; the question of
// its fate goes there too, never to a successor that never saw it.
Task<ImeResult<std::string>> write(ImeClient client, const char* method, GVariant* params, std::uint64_t serial) {
  // Adopted before the first co_await, so the arguments are released on the early return below as
  // well.
  VariantRef arguments = VariantRef::adopt(params);
  auto proxy = co_await checked_proxy(client);
  if (!proxy.ok()) co_return core::err(proxy.error());
  const std::string destination = proxy.value().destination;
  auto reply = co_await write_word(client, destination, method, std::move(arguments));
  // NotRunning: the bus had no such connection, so the write reached nobody.
  if (reply.ok() || reply.error().kind == ImeError::Kind::NotRunning) co_return reply;
  // Any other failure leaves open whether the engine took the write. The same serial identifies
  // it: a commit sent with serial 7 is followed by WriteOutcome(7), and that answer is returned as
  // if it were the write's own. The write is not repeated, which could type the text twice.
  auto outcome = co_await write_word(client, destination, "WriteOutcome",
                                     VariantRef::adopt(g_variant_new("(t)", static_cast<guint64>(serial))));
  if (outcome.ok()) co_return outcome;
  // Even NotRunning becomes Gone here, because the process may have acted on the write before it
  // left.
  co_return core::err(ImeError::gone());
}

// Waited for however long the engine takes: the caller gives up on a call by
// its own clock, and a call sent again would queue a copy at a slow engine.
Task<ImeResult<core::Unit>> switch_engine(ImeClient client, const char* method) {
  auto answer = co_await reply_word(client, method, nullptr, dbus::ReplyWait::Unlimited);
  if (!answer.ok()) co_return core::err(answer.error());
  // Any word but "ok" is the engine's explanation and becomes the detail of the error.
  if (answer.value() != "ok") co_return core::err(ImeError::engine(std::move(answer).value()));
  co_return core::Unit{};
}
}  // namespace

Task<ImeResult<std::string>> commit_for(ImeClient client, std::string context_id, std::string text,
                                        std::uint64_t serial) {
  // g_variant_new copies both strings, so they may end with this function. They must be valid
  // UTF-8, and c_str cuts them at an embedded NUL. The cast matters because "t" reads a 64-bit
  // value from variadic arguments.
  return write(std::move(client), "CommitFor",
               g_variant_new("(sst)", context_id.c_str(), text.c_str(), static_cast<guint64>(serial)), serial);
}

Task<ImeResult<std::string>> set_preedit_for(ImeClient client, std::string context_id, std::string text,
                                             std::uint64_t serial) {
  return write(std::move(client), "SetPreeditFor",
               g_variant_new("(sst)", context_id.c_str(), text.c_str(), static_cast<guint64>(serial)), serial);
}

Task<ImeResult<core::Unit>> set_active(ImeClient client, bool active) {
  if (!active) return deactivate(std::move(client));
  return switch_engine(std::move(client), "Activate");
}

Task<ImeResult<core::Unit>> deactivate(ImeClient client) { return switch_engine(std::move(client), "Deactivate"); }

ImeEngineReply parse_reply(std::string_view reply) {
  using Kind = ImeEngineReply::Kind;
  if (reply == "ok") return {Kind::Ok, {}};
  if (reply == "no-focus") return {Kind::NoFocus, {}};
  if (reply == "refused-password") return {Kind::RefusedPassword, {}};
  if (reply == "not-active") return {Kind::NotActive, {}};
  if (reply == "focus-changed") return {Kind::FocusChanged, {}};
  if (reply == "stale") return {Kind::Stale, {}};
  // An unknown word keeps its text, so "OK" becomes Other with "OK".
  return {Kind::Other, std::string(reply)};
}

// Sorts a GLib error into NotRunning, when the bus reported that the name has no owner, or a
// general D-Bus error. A null error, or one without a message, gives "unknown error".
ImeError map_dbus_error(const GError* error) {
  if (error && g_dbus_error_is_remote_error(error)) {
    // The name is allocated for the caller, so it is copied and freed before the comparison can
    // return.
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" || remote == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return ImeError::not_running();
    }
  }
  return ImeError::dbus(error && error->message ? error->message : "unknown error");
}

namespace {
GVariant* lookup(GVariant* dict, const char* key, const GVariantType* type) {
  // g_variant_lookup_value requires a dictionary, so a null or differently typed value is turned
  // away first. A value of another type gives null as well, and a found one is a new reference
  // that the caller must release.
  if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return g_variant_lookup_value(dict, key, type);
}
}  // namespace

// A missing key, a value of another type and a real false all give false. The two readers below
// fall back in the same way, to an empty string and to 0.
bool status_bool(GVariant* dict, const char* key) {
  GVariant* value = lookup(dict, key, G_VARIANT_TYPE_BOOLEAN);
  if (!value) return false;
  bool result = g_variant_get_boolean(value);
  g_variant_unref(value);
  return result;
}

std::string status_string(GVariant* dict, const char* key) {
  GVariant* value = lookup(dict, key, G_VARIANT_TYPE_STRING);
  if (!value) return {};
  // Copied before the unref, which may free the characters.
  std::string result = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return result;
}

std::uint32_t status_u32(GVariant* dict, const char* key) {
  GVariant* value = lookup(dict, key, G_VARIANT_TYPE_UINT32);
  if (!value) return 0;
  std::uint32_t result = g_variant_get_uint32(value);
  g_variant_unref(value);
  return result;
}

// Fields are read independently, so one missing or mistyped entry leaves just that field at its
// default. A null dictionary gives a status of defaults.
ImeEngineStatus decode_status(GVariant* dict) {
  ImeEngineStatus status;
  status.active = status_bool(dict, "active");
  status.global_engine = status_string(dict, "global_engine");
  status.previous_engine = status_string(dict, "previous_engine");
  status.has_text_focus = status_bool(dict, "has_text_focus");
  status.context_id = status_string(dict, "context_id");
  status.client = status_string(dict, "client");
  status.purpose = status_u32(dict, "purpose");
  status.preedit = status_string(dict, "preedit");
  status.engine_version = status_string(dict, "engine_version");
  status.ibus_version = status_string(dict, "ibus_version");
  status.pid = status_u32(dict, "pid");
  status.ibus_daemon = status_string(dict, "ibus_daemon");
  return status;
}

std::shared_ptr<dbus::SignalStream> subscribe(const ImeClient& client, const char* member) {
  // With a client from bind this passes the service name, not a verified unique name, so the
  // sender of each signal still has to be checked in next_signal.
  return dbus::SignalStream::subscribe(client.engine.connection.get(), client.engine.destination.c_str(), kInterface,
                                       member, kObjectPath);
}

namespace {
// The next believed signal whose arguments have the given signature.
Task<std::optional<VariantRef>> next_signal(ImeClient client, std::shared_ptr<dbus::SignalStream> stream,
                                            const char* signature) {
  for (;;) {
    auto message = co_await stream->next();
    if (!message) co_return std::nullopt;
    // Checked per signal, as the engine may have restarted since the last one. Signals from other
    // senders, or arriving while the check fails, are dropped and the wait goes on.
    if (!co_await verify_sender(client, message->sender)) continue;
    GVariant* params = message->params.get();
    // The pollers unpack with fixed formats, and g_variant_get requires the value to match its
    // format, so other signatures are skipped here.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(signature))) continue;
    co_return message->params;
  }
}
}  // namespace

Task<std::optional<EngineFocus>> poll_focus_changed(ImeClient client, std::shared_ptr<dbus::SignalStream> stream) {
  auto params = co_await next_signal(client, stream, "(bssu)");
  // An empty result means that the stream has ended, not that no signal has arrived yet.
  if (!params) co_return std::nullopt;
  gboolean has_text_focus = FALSE;
  const gchar* context_id = nullptr;
  const gchar* name = nullptr;
  guint32 purpose = 0;
  g_variant_get(params->get(), "(b&s&su)", &has_text_focus, &context_id, &name, &purpose);
  co_return EngineFocus{has_text_focus != FALSE, context_id, name, purpose};
}

Task<std::optional<ActiveChanged>> poll_active_changed(ImeClient client, std::shared_ptr<dbus::SignalStream> stream) {
  auto params = co_await next_signal(client, stream, "(bs)");
  if (!params) co_return std::nullopt;
  gboolean active = FALSE;
  const gchar* engine = nullptr;
  g_variant_get(params->get(), "(b&s)", &active, &engine);
  co_return ActiveChanged{active != FALSE, engine};
}

Task<std::optional<PreeditWithdrawn>> poll_preedit_withdrawn(ImeClient client,
                                                             std::shared_ptr<dbus::SignalStream> stream) {
  auto params = co_await next_signal(client, stream, "(sss)");
  if (!params) co_return std::nullopt;
  const gchar* first = nullptr;
  const gchar* second = nullptr;
  const gchar* third = nullptr;
  g_variant_get(params->get(), "(&s&s&s)", &first, &second, &third);
  co_return PreeditWithdrawn{first, second, third};
}

}  // namespace ime::client
