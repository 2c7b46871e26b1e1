/*
 * Holds one conversation with the desktop portal over D-Bus, from opening a session to closing it,
 * on the thread that calls run_portal_shortcuts. Conversation makes the calls and waits for the
 * portal's answers; Context is the main context in which the signals arrive, and it is iterated
 * only while the task waits. The session must exist before shortcuts are bound to it, and the
 * signals are subscribed before success is reported. From then on the signal handler fills the
 * queue in Events and the loop at the end empties it, both on this one thread, so the queue needs
 * no lock.
 */
#include "app/shortcuts/portal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <deque>

#include "app/shortcuts/accelerator.h"
#include "app/shortcuts/registration.h"
#include "core/log.h"
#include "ime/gobject.h"

namespace shortcuts::portal {
namespace {

using ime::ErrorRef;
using ime::GRef;
using ime::VariantRef;

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The ids sent when binding are the ones the signals bring back, so both directions use these
// constants.
constexpr const char* kDictate = "dictate";
constexpr const char* kWriteLikeMe = "write-like-me";

using Step = core::Result<VariantRef, std::string>;

std::string text_of(const ErrorRef& error) {
  if (!error) return "unknown error";
  // Stripping changes the error in place, so it works on a copy. It takes off GDBus's prefix:
  // "GDBus.Error:org.freedesktop.DBus.Error.Failed: no" becomes "no".
  GError* copy = g_error_copy(error.get());
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "unknown error";
  g_error_free(copy);
  return text;
}

// Flatpak places this file at the root of its sandbox, and snapd sets SNAP for the programs it
// runs. Either one makes the task skip the registration as a host application.
bool sandboxed() { return access("/.flatpak-info", F_OK) == 0 || std::getenv("SNAP") != nullptr; }

// The token becomes the last element of an object path, which allows only letters, digits and
// underscores, hence the underscore before the number.
std::string random_token() { return "quorvane_" + std::to_string(g_random_int()); }

// One thread-default main context for the task: signals of its
// subscriptions are dispatched here, and only here.
class Context {
 public:
  // GDBus delivers a signal in the context that was the thread's default at the time of
  // subscribing. So this object must exist before the first Subscription, and must be destroyed on
  // the thread that made it.
  Context() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Context() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }
  // Blocks until something is dispatched or the context is woken. It can return without the
  // awaited event, so callers check their condition again in a loop.
  void wait() { g_main_context_iteration(context_, TRUE); }

 private:
  GMainContext* context_;
};

// Subscribes for as long as the object lives. The data pointer is only borrowed: what it points to
// must be declared earlier in the same scope, so that it is destroyed later.
class Subscription {
 public:
  Subscription(GDBusConnection* bus, const char* interface, const char* member, const char* path,
               GDBusSignalCallback callback, void* data)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(bus, kService, interface, member, path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr)) {}
  ~Subscription() {
    if (id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  bool ok() const { return id_ != 0; }

 private:
  GDBusConnection* bus_;
  guint id_;
};

class Conversation {
 public:
  explicit Conversation(GRef<GDBusConnection> bus) : bus_(std::move(bus)) {}

  // Blocks until the reply, an error or GDBus's default timeout. It does not iterate the task's
  // context, so signals that arrive meanwhile stay pending until the next wait().
  Step call(const char* interface, const char* method, GVariant* args, const char* path = kObject) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), kService, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return core::err(text_of(ErrorRef::adopt(error)));
    return VariantRef::adopt(reply);
  }

  // Serves as a probe: the task looks only at whether the property can be read, not at the number.
  Step version() {
    return call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, "version"));
  }

  // A call of the request protocol: the answer comes as the Response signal
  // of the request object named by our handle token. Returns the results, or
  // the call's error (call_failed) or the response's (response_failed).
  struct Answer {
    // At most one of the two errors is set; with neither, the results are valid.
    std::optional<std::string> call_error;
    std::optional<std::string> response_error;
    VariantRef results;
  };
  Answer request(Context& context, const char* method, const std::function<GVariant*(const std::string&)>& args) {
    std::string token = random_token();
    struct Pending {
      bool done = false;
      // Stays 2 when the response has an unexpected type, so such an answer is reported as a
      // failure and not as an empty success.
      guint32 code = 2;
      VariantRef results;
    } pending;
    std::string path = request_path(token);
    auto on_response = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          void* data) {
      auto* p = static_cast<Pending*>(data);
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
        p->done = true;
        return;
      }
      GVariant* results = nullptr;
      g_variant_get(params, "(u@a{sv})", &p->code, &results);
      p->results = VariantRef::adopt(results);
      p->done = true;
    };
    // Subscribed before the call, as the portal may answer before the call returns. The path can
    // be known in advance because it is built from our own token. The subscription is declared
    // after pending, which its callback writes to, and so ends first.
    Subscription response(bus_.get(), "org.freedesktop.portal.Request", "Response", path.c_str(), on_response,
                          &pending);
    Answer answer;
    if (auto called = call(kInterface, method, args(token)); !called.ok()) {
      answer.call_error = called.error();
      return answer;
    }
    while (!pending.done) context.wait();
    // Only code 0 with results is a success. Code 1 is the user's refusal, and other codes are
    // reported with their number.
    if (pending.code != 0 || !pending.results) {
      answer.response_error = pending.code == 1   ? "cancelled by the user (response 1)"
                              : pending.code == 0 ? "the results could not be read"
                                                  : "ended by the portal (response " + std::to_string(pending.code) + ")";
      return answer;
    }
    answer.results = pending.results;
    return answer;
  }

  GDBusConnection* bus() const { return bus_.get(); }

 private:
  // The portal names the request object after the caller's unique bus name, without its colon and
  // with dots as underscores. Name ":1.42" and token "quorvane_7" give
  // "/org/freedesktop/portal/desktop/request/1_42/quorvane_7". A different path would never match
  // the Response signal.
  std::string request_path(const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus_.get());
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    return std::string(kObject) + "/request/" + sender + "/" + token;
  }

  GRef<GDBusConnection> bus_;
};

// Returns a floating value, which the g_variant_new call around it takes over. Only CreateSession
// passes a session token; it is separate from the token that names the request.
GVariant* token_options(const std::string& handle_token, const std::string* session_token = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  if (session_token) {
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token->c_str()));
  }
  return g_variant_builder_end(&options);
}

void add_shortcut(GVariantBuilder* list, const char* id, const char* description, const std::string& text) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string(description));
  // A shortcut with no portal notation is still offered, only without a preferred trigger.
  if (auto trigger = to_portal_trigger(text)) {
    g_variant_builder_add(&options, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
  }
  g_variant_builder_add(list, "(sa{sv})", id, &options);
}

// Empty when the portal lists no shortcuts, leaves out "dictate" or gives it no description.
std::string dictate_trigger(GVariant* results) {
  GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!shortcuts) return {};
  std::string trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* options = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &options)) {
    bool found = std::string_view(id) == kDictate;
    if (found) {
      const char* text = nullptr;
      if (g_variant_lookup(options, "trigger_description", "&s", &text)) trigger = text;
    }
    // g_variant_iter_next hands over a new reference each round, so it is released before the
    // break as well. The description has been copied by then.
    g_variant_unref(options);
    if (found) break;
  }
  g_variant_unref(shortcuts);
  return trigger;
}

// The Activated and Deactivated ids of our own session, in the order they
// came: a release is never handled before its press.
struct Events {
  std::string session;
  std::deque<std::pair<std::string, KeyState>> queue;
};

void on_shortcut_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant* params, void* data) {
  auto* events = static_cast<Events*>(data);
  // g_variant_get needs a value of exactly the expected type, so a signal of another shape is
  // dropped first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* session = nullptr;
  const char* id = nullptr;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  // Sessions of an earlier registration may still be open for a moment:
  // their presses are not ours, else one press would start and stop.
  if (events->session != session) return;
  events->queue.emplace_back(id, std::string_view(member) == "Activated" ? KeyState::Pressed : KeyState::Released);
}

}  // namespace

void run_portal_shortcuts(lib::App app, std::string app_id, std::string shortcut,
                          std::optional<std::string> write_like_me, Report report,
                          std::stop_token stop) {
  // Declared first, so that the subscriptions and the stop callback, which depend on the context,
  // are gone before it is.
  Context context;
  GError* bus_error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (!connection) {
    report(core::err("GlobalShortcuts portal unavailable: " + text_of(ErrorRef::adopt(bus_error))));
    return;
  }
  Conversation portal(GRef<GDBusConnection>::adopt(connection));

  if (!sandboxed()) {
    auto registered = portal.call("org.freedesktop.host.portal.Registry", "Register",
                                  g_variant_new("(s@a{sv})", app_id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    // Not fatal: a portal without this registry can still offer global shortcuts, and the version
    // check below decides.
    if (!registered.ok()) core::log::debug(kLogTarget, "portal: register_host_app: {}", registered.error());
  }
  if (auto version = portal.version(); !version.ok()) {
    report(core::err("GlobalShortcuts portal unavailable: " + version.error()));
    return;
  }

  std::string session_token = random_token();
  auto created = portal.request(context, "CreateSession", [&](const std::string& token) {
    return g_variant_new("(@a{sv})", token_options(token, &session_token));
  });
  if (created.call_error || created.response_error) {
    report(core::err("portal create_session: " + created.call_error.value_or(created.response_error.value_or(""))));
    return;
  }
  Events events;
  const char* session = nullptr;
  // The handle is accepted as a plain string or as an object path. Both forms borrow from the
  // results, so it is copied right after.
  if (!g_variant_lookup(created.results.get(), "session_handle", "&s", &session) &&
      !g_variant_lookup(created.results.get(), "session_handle", "&o", &session)) {
    report(core::err(std::string("portal create_session: the answer holds no session handle")));
    return;
  }
  events.session = session;

  auto bound = portal.request(context, "BindShortcuts", [&](const std::string& token) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    add_shortcut(&list, kDictate, "Start or stop dictation", shortcut);
    if (write_like_me) add_shortcut(&list, kWriteLikeMe, "Dictate, rewritten in your style", *write_like_me);
    return g_variant_new("(oa(sa{sv})s@a{sv})", events.session.c_str(), &list, "", token_options(token));
  });
  if (bound.call_error) {
    report(core::err("portal bind_shortcuts: " + *bound.call_error));
    return;
  }
  if (bound.response_error) {
    report(core::err("portal bind_shortcuts response: " + *bound.response_error));
    return;
  }
  std::string trigger = dictate_trigger(bound.results.get());

  // Both subscriptions deliver to the same context and append to the same queue, which keeps a
  // press ahead of its release.
  Subscription activated(portal.bus(), kInterface, "Activated", kObject, on_shortcut_signal, &events);
  Subscription deactivated(portal.bus(), kInterface, "Deactivated", kObject, on_shortcut_signal, &events);
  if (!activated.ok() || !deactivated.ok()) {
    report(core::err(std::string("portal signals: the subscription was refused")));
    return;
  }
  // Reported only now that both signals are subscribed, so a press made after the status appears
  // is received.
  report(std::move(trigger));

  // A stop usually comes from another thread while this one blocks in wait(), and the wake-up
  // makes that wait return. If the stop came earlier, during the binding, the callback runs here
  // at once and the loop below ends on its first empty queue.
  std::stop_callback wake(stop, [&context] { g_main_context_wakeup(context.get()); });
  // Presses that came before the stop are still the user's: they are handled
  // first, so a hold that ends is never left running.
  for (;;) {
    if (events.queue.empty()) {
      // Looked at only when the queue is empty: with a press, its release and a stop all pending,
      // both events are handled before the loop ends.
      if (stop.stop_requested()) break;
      context.wait();
      continue;
    }
    auto [id, state] = std::move(events.queue.front());
    events.queue.pop_front();
    if (id == kDictate) {
      handle_shortcut_event(app, state, false);
    } else if (id == kWriteLikeMe) {
      handle_shortcut_event(app, state, true);
    }
  }
  (void)portal.call("org.freedesktop.portal.Session", "Close", nullptr, events.session.c_str());
  core::log::info(kLogTarget, "portal shortcut session closed");
}

}  // namespace shortcuts::portal
