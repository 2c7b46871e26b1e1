#include "ime/dbus.h"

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

async::Future<Reply> call(GDBusConnection* connection, const std::string& destination, const char* path,
                          const char* interface, const char* method, GVariant* params, const char* reply_type) {
  async::Promise<Reply> promise;
  GVariantType* type = reply_type ? g_variant_type_new(reply_type) : nullptr;
  g_dbus_connection_call(
      connection, destination.c_str(), path, interface, method, params, type, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<async::Promise<Reply>> promise(static_cast<async::Promise<Reply>*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!value) {
          promise->set(core::err(ErrorRef::adopt(error)));
          return;
        }
        promise->set(Reply(VariantRef::adopt(value)));
      },
      new async::Promise<Reply>(promise));
  if (type) g_variant_type_free(type);
  return promise.future();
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
