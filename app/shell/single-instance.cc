/*
 * Takes the application id as a name on a private session-bus connection, and the outcome decides
 * the role of this process. The holder exports an object whose Activate method receives later
 * launches; a process that finds the name taken calls that method on the holder and keeps the line
 * it returns. Incoming launches go to the receiver, or wait in a queue until set_receiver delivers
 * them. claim comes first, since serving, handing over and flushing use the connection it opens.
 */
#include "app/shell/single-instance.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

#include "core/log.h"

namespace shell {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::shell";
// The interface and method names must match kInstanceInterface and the "Activate" call in
// hand_over. The two inputs form the "(ass)" that hand_over sends and on_call unpacks, so a
// changed argument needs all three places changed.
constexpr const char* kInstanceXml =
    "<node><interface name='com.quorvane.SingleInstance'>"
    "<method name='Activate'><arg type='as' name='words' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/><arg type='s' name='answer' direction='out'/></method>"
    "</interface></node>";

// Answers a launch once: with the line given, or empty when dropped unused.
// No flush here: GLib flushes on a thread of its pool, and while no thread
// can start the loop would wait for it for good. The answer leaves before
// the process ends (flush_answers).
class Answer {
 public:
  explicit Answer(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  // Without a reply the other process would sit in hand_over until its 10 s limit, so the last
  // owner to go sends an empty line.
  ~Answer() { give(""); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Callers may be on different threads, hence the lock. Returning a value gives up the
  // invocation, so the pointer is nulled in the same step and a second call, or the destructor
  // after a real answer, does nothing.
  void give(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!invocation_) return;
    g_dbus_method_invocation_return_value(std::exchange(invocation_, nullptr), g_variant_new("(s)", line.c_str()));
  }

 private:
  std::mutex mutex_;
  GDBusMethodInvocation* invocation_;
};

// A launch kept until a receiver exists; its caller has had its empty answer by then.
struct Launch {
  std::vector<std::string> words;
  std::string cwd;
};

}  // namespace

struct SingleInstance::Impl {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  Receiver receiver;
  std::vector<Launch> waiting;
  // Filled by hand_over only, so it stays empty in the first instance and after a failed
  // hand-over.
  std::string answer;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (g_strcmp0(method, "Activate") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // The iterator is allocated and must be freed, while cwd and each word only point into the
    // parameters. They are copied into launch before an answer can release the invocation.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    Launch launch;
    const gchar* word = nullptr;
    while (g_variant_iter_next(iter, "&s", &word)) launch.words.emplace_back(word);
    g_variant_iter_free(iter);
    launch.cwd = cwd ? cwd : "";
    // Shared because a std::function must be copyable and Answer is not; the copies held by the
    // receiver keep the call open after this method returns.
    auto answer = std::make_shared<Answer>(invocation);
    if (self->receiver) {
      self->receiver(std::move(launch.words), std::move(launch.cwd),
                     [answer](const std::string& line) { answer->give(line); });
    } else {
      // Answered at once: the application may take a while to set a receiver.
      answer.reset();
      self->waiting.push_back(std::move(launch));
    }
  }

  void serve() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInstanceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    // The registration holds a plain pointer to this Impl, so the destructor must unregister it
    // before the Impl goes. A failure is only logged: the process still counts as the first
    // instance.
    registration = g_dbus_connection_register_object(bus, kInstancePath, node->interfaces[0], &vtable, this,
                                                     nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration) {
      core::log::warn(kLogTarget, "single instance: {}", error ? error->message : "");
      g_clear_error(&error);
    }
  }

  void hand_over(const std::string& app_id, const std::vector<std::string>& words) {
    GError* error = nullptr;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& word : words) g_variant_builder_add(&builder, "s", word.c_str());
    char* cwd = g_get_current_dir();
    // Blocks for up to 10 s. No reply type is demanded, as that would turn a reply without a line
    // into an error; the type is checked below instead.
    GVariant* forwarded = g_dbus_connection_call_sync(bus, app_id.c_str(), kInstancePath, kInstanceInterface,
                                                      "Activate", g_variant_new("(ass)", &builder, cwd), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_free(cwd);
    if (forwarded) {
      // An instance of an earlier version answers nothing.
      if (g_variant_is_of_type(forwarded, G_VARIANT_TYPE("(s)"))) {
        const gchar* line = nullptr;
        g_variant_get(forwarded, "(&s)", &line);
        // Copied, as the line points into the reply released just below.
        answer = line;
      }
      g_variant_unref(forwarded);
    } else {
      core::log::warn(kLogTarget, "single instance: handing over failed: {}", error ? error->message : "");
      g_clear_error(&error);
    }
  }
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() {
  if (impl_->bus) {
    if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
    g_object_unref(impl_->bus);
  }
}

// Fails open: without a bus, or when the name request itself fails, the result is true and the
// program runs unguarded. Only a name held elsewhere gives false, and it does so even if the
// hand-over then fails.
bool SingleInstance::claim(const std::string& app_id, const std::vector<std::string>& words) {
  GError* error = nullptr;
  // A private connection: the shared one would end the process when the bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!impl_->bus) {
    core::log::warn(kLogTarget, "single instance: no session bus ({})", error ? error->message : "");
    g_clear_error(&error);
    return true;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", app_id.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!reply) {
    core::log::warn(kLogTarget, "single instance: {}", error ? error->message : "");
    g_clear_error(&error);
    return true;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // As queueing is ruled out, a name held by another process gives 3, which leads past this branch
  // to the hand-over.
  if (result == 1 || result == 4) {  // primary owner, or already ours
    impl_->serve();
    return true;
  }
  impl_->hand_over(app_id, words);
  return false;
}

// Giving an answer only queues it on the connection; this blocks until the queue is written.
void SingleInstance::flush_answers() {
  if (impl_->bus) g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

// The queue is emptied before the first delivery, so a receiver that calls back into this method
// does not get the same launches twice. They arrive within this call, with a reply that does
// nothing because on_call has already answered them.
void SingleInstance::set_receiver(Receiver receiver) {
  impl_->receiver = std::move(receiver);
  std::vector<Launch> waiting = std::exchange(impl_->waiting, {});
  for (Launch& launch : waiting) impl_->receiver(std::move(launch.words), std::move(launch.cwd), [](const std::string&) {});
}

const std::string& SingleInstance::answer() const { return impl_->answer; }

}  // namespace shell
