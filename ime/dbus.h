#pragma once
// Asynchronous GDBus on the runtime's loop thread: connections, method calls
// and signal subscriptions whose callbacks resolve futures.
#include <gio/gio.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "ime/async.h"
#include "ime/gobject.h"

namespace ime::dbus {

inline constexpr char kBusName[] = "org.freedesktop.DBus";
inline constexpr char kBusPath[] = "/org/freedesktop/DBus";
inline constexpr char kBusInterface[] = "org.freedesktop.DBus";

using Reply = core::Result<VariantRef, ErrorRef>;
using Connection = GRef<GDBusConnection>;

// A message-bus client connection (authentication, then Hello) to `address`.
// Call on the loop thread: the connection delivers its signals there.
async::Future<core::Result<Connection, ErrorRef>> connect(const std::string& address);
// The session bus's address as GLib finds it; blocking (run it on the worker).
core::Result<std::string, ErrorRef> session_bus_address();

// How long a call waits for its reply: GDBus's own limit (25 s), or until
// the reply comes or the callee leaves the bus.
enum class ReplyWait { Default, Unlimited };

// One method call; `params` may be null or floating. `reply_type` checks the
// reply's signature ("(s)"), or null for any. When `destination` is a unique
// name or the bus itself, only a reply sent by it (or by the bus, for a gone
// name) is taken: a reply that another connection sends to the call's serial
// is dropped, and the call goes on waiting for the real one.
async::Future<Reply> call(GDBusConnection* connection, const std::string& destination, const char* path,
                          const char* interface, const char* method, GVariant* params, const char* reply_type,
                          ReplyWait wait = ReplyWait::Default);

// A signal as it arrived: its sender's unique name and its arguments.
struct SignalMessage {
  std::string sender;
  VariantRef params;
};

// A subscription whose signals are taken one at a time. It ends when the
// connection closes. Subscribe on the loop thread; signals arrive there.
class SignalStream {
 public:
  static std::shared_ptr<SignalStream> subscribe(GDBusConnection* connection, const char* sender,
                                                 const char* interface, const char* member, const char* path);
  ~SignalStream();
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  // The next signal, or nothing once the stream has ended.
  async::Future<std::optional<SignalMessage>> next();

 private:
  SignalStream() = default;
  void push(SignalMessage message);
  void end();

  Connection connection_;
  guint subscription_ = 0;
  gulong closed_handler_ = 0;
  bool ended_ = false;
  std::deque<SignalMessage> queue_;
  std::optional<async::Promise<std::optional<SignalMessage>>> waiter_;
};

}  // namespace ime::dbus
