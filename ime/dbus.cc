#include "ime/dbus.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace ime::dbus {

async::Future<core::Result<Connection, ErrorRef>> connect(const std::string& address) {
  using Out = core::Result<Connection, ErrorRef>;
  async::Promise<Out> promise;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.c_str(), flags, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<async::Promise<Out>> promise(static_cast<async::Promise<Out>*>(data));
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (!connection) {
          promise->set(core::err(ErrorRef::adopt(error)));
          return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        promise->set(Out(Connection::adopt(connection)));
      },
      new async::Promise<Out>(promise));
  return promise.future();
}

core::Result<std::string, ErrorRef> session_bus_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return core::err(ErrorRef::adopt(error));
  std::string text(address);
  g_free(address);
  return text;
}

namespace {

// The calls of one connection still waiting for their reply, by serial, with
// the sender each reply must come from. The filter runs on GDBus's worker
// thread and sees every message before GDBus matches replies by serial.
struct PendingReplies {
  std::mutex mutex;
  std::unordered_map<guint32, std::string> senders;
};

GDBusMessage* drop_foreign_replies(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
  auto* pending = static_cast<PendingReplies*>(data);
  std::lock_guard lock(pending->mutex);
  auto it = pending->senders.find(g_dbus_message_get_reply_serial(message));
  if (it == pending->senders.end()) return message;
  // The bus itself answers for a destination that is gone; no other
  // connection can send in its name.
  const char* sender = g_dbus_message_get_sender(message);
  if (g_strcmp0(sender, it->second.c_str()) != 0 && g_strcmp0(sender, kBusName) != 0) {
    g_object_unref(message);
    return nullptr;
  }
  pending->senders.erase(it);
  return message;
}

// The connection's table, made with its filter on first use; it lives as
// long as the connection.
PendingReplies& pending_replies(GDBusConnection* connection) {
  static const GQuark key = g_quark_from_static_string("quorvane-pending-replies");
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto* pending = static_cast<PendingReplies*>(g_object_get_qdata(G_OBJECT(connection), key));
  if (!pending) {
    pending = new PendingReplies();
    g_object_set_qdata_full(G_OBJECT(connection), key, pending,
                            [](gpointer data) { delete static_cast<PendingReplies*>(data); });
    g_dbus_connection_add_filter(connection, drop_foreign_replies, pending, nullptr);
  }
  return *pending;
}

// Replies can be tied to their sender when the destination names exactly one
// connection.
bool checked_destination(const std::string& destination) {
  return g_dbus_is_unique_name(destination.c_str()) || destination == kBusName;
}

struct CallState {
  async::Promise<Reply> promise;
  GVariantType* reply_type = nullptr;
  PendingReplies* pending = nullptr;
  guint32 serial = 0;
  std::string method;
  ~CallState() {
    if (reply_type) g_variant_type_free(reply_type);
  }
};

Reply finish_call(GDBusConnection* connection, GAsyncResult* result, const CallState& call) {
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(connection, result, &error);
  if (!reply) return core::err(ErrorRef::adopt(error));
  GRef<GDBusMessage> held = GRef<GDBusMessage>::adopt(reply);
  if (g_dbus_message_to_gerror(reply, &error)) return core::err(ErrorRef::adopt(error));
  GVariant* body = g_dbus_message_get_body(reply);
  VariantRef value = VariantRef::adopt(body ? g_variant_ref(body) : g_variant_new_tuple(nullptr, 0));
  if (call.reply_type && !g_variant_is_of_type(value.get(), call.reply_type)) {
    gchar* expected = g_variant_type_dup_string(call.reply_type);
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Method '%s' returned type '%s', but expected '%s'",
                        call.method.c_str(), g_variant_get_type_string(value.get()), expected);
    g_free(expected);
    return core::err(ErrorRef::adopt(error));
  }
  return value;
}

}  // namespace

async::Future<Reply> call(GDBusConnection* connection, const std::string& destination, const char* path,
                          const char* interface, const char* method, GVariant* params, const char* reply_type,
                          ReplyWait wait) {
  const int timeout_ms = wait == ReplyWait::Unlimited ? G_MAXINT : -1;
  auto* state = new CallState();
  state->reply_type = reply_type ? g_variant_type_new(reply_type) : nullptr;
  state->method = method;
  async::Future<Reply> future = state->promise.future();
  GRef<GDBusMessage> message =
      GRef<GDBusMessage>::adopt(g_dbus_message_new_method_call(destination.c_str(), path, interface, method));
  if (params) g_dbus_message_set_body(message.get(), params);
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);

  auto done = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallState> call(static_cast<CallState*>(data));
    if (call->pending) {
      std::lock_guard lock(call->pending->mutex);
      call->pending->senders.erase(call->serial);
    }
    call->promise.set(finish_call(G_DBUS_CONNECTION(source), result, *call));
  };
  if (!checked_destination(destination)) {
    g_dbus_connection_send_message_with_reply(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr,
                                              nullptr, done, state);
    return future;
  }
  // The serial is entered before the worker can see the reply: the filter
  // waits for this lock.
  PendingReplies& pending = pending_replies(connection);
  std::lock_guard lock(pending.mutex);
  state->pending = &pending;
  g_dbus_connection_send_message_with_reply(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms,
                                            &state->serial, nullptr, done, state);
  if (state->serial != 0) pending.senders.emplace(state->serial, destination);
  return future;
}

std::shared_ptr<SignalStream> SignalStream::subscribe(GDBusConnection* connection, const char* sender,
                                                      const char* interface, const char* member,
                                                      const char* path) {
  std::shared_ptr<SignalStream> stream(new SignalStream());
  stream->connection_ = Connection::share(connection);
  // The callbacks hold a weak reference: a dropped stream ignores what is
  // still on its way.
  auto* weak = new std::weak_ptr<SignalStream>(stream);
  stream->subscription_ = g_dbus_connection_signal_subscribe(
      connection, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender_name, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto self = static_cast<std::weak_ptr<SignalStream>*>(data)->lock();
        if (!self) return;
        self->push(SignalMessage{sender_name ? sender_name : "", VariantRef::adopt(g_variant_ref(params))});
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<SignalStream>*>(data); });
  if (g_dbus_connection_is_closed(connection)) {
    stream->ended_ = true;
  } else {
    stream->closed_handler_ = g_signal_connect_data(
        connection, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          if (auto self = static_cast<std::weak_ptr<SignalStream>*>(data)->lock()) self->end();
        }),
        new std::weak_ptr<SignalStream>(stream),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<SignalStream>*>(data); },
        G_CONNECT_DEFAULT);
  }
  return stream;
}

SignalStream::~SignalStream() {
  if (subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
}

void SignalStream::push(SignalMessage message) {
  if (ended_) return;
  if (waiter_) {
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.set(std::move(message));
    return;
  }
  queue_.push_back(std::move(message));
}

void SignalStream::end() {
  ended_ = true;
  if (waiter_ && queue_.empty()) {
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.set(std::nullopt);
  }
}

async::Future<std::optional<SignalMessage>> SignalStream::next() {
  if (!queue_.empty()) {
    auto message = std::move(queue_.front());
    queue_.pop_front();
    return async::ready_future<std::optional<SignalMessage>>(std::move(message));
  }
  if (ended_) return async::ready_future<std::optional<SignalMessage>>(std::nullopt);
  waiter_.emplace();
  return waiter_->future();
}

}  // namespace ime::dbus
