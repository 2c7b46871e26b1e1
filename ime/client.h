#pragma once
// The application's side of the engine's D-Bus contract: the connection
// handles, the peer check that ties the bus name to the process the
// supervisor started, the owner wait, and the decoding of replies, status and
// signals. Every operation runs on the input-method runtime's loop thread.
// The client logs nothing; its callers log the error texts.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ime/async.h"
#include "ime/dbus.h"
#include "ime/gobject.h"
#include "ime/supervisor-status.h"

namespace ime::client {

inline constexpr char kService[] = "com.quorvane.Ime";
inline constexpr char kObjectPath[] = "/com/quorvane/Ime";
inline constexpr char kInterface[] = "com.quorvane.Ime1";

struct ImeError {
  // Gone: the engine process that received a write left the bus without
  // telling what became of it.
  enum class Kind { DBus, NotRunning, Engine, NotOurs, Gone };
  Kind kind = Kind::DBus;
  std::string detail;  // DBus: the library's text; Engine, NotOurs: their text

  static ImeError dbus(std::string text) { return {Kind::DBus, std::move(text)}; }
  static ImeError not_running() { return {Kind::NotRunning, {}}; }
  static ImeError engine(std::string text) { return {Kind::Engine, std::move(text)}; }
  static ImeError not_ours(std::string text) { return {Kind::NotOurs, std::move(text)}; }
  static ImeError gone() { return {Kind::Gone, {}}; }
  std::string text() const;
  bool operator==(const ImeError&) const = default;
};

template <class T>
using ImeResult = core::Result<T, ImeError>;

// The engine's answer to CommitFor, SetPreeditFor and WriteOutcome. Stale: the
// write's serial was not above the last one the engine handled (a repeat, or
// one given up on), so it was not carried out and never will be.
struct ImeEngineReply {
  enum class Kind { Ok, NoFocus, RefusedPassword, NotActive, FocusChanged, Stale, Other };
  Kind kind = Kind::Other;
  std::string other;  // the reply text, for Other
  bool operator==(const ImeEngineReply&) const = default;
};

// The engine's GetStatus dictionary.
struct ImeEngineStatus {
  bool active = false;
  std::string global_engine;
  std::string previous_engine;
  bool has_text_focus = false;
  std::string context_id;
  std::string client;
  std::uint32_t purpose = 0;
  std::string preedit;
  std::string engine_version;
  std::string ibus_version;
  std::uint32_t pid = 0;
  // The GUID of the ibus-daemon connection the engine process keeps for its
  // life; empty from an engine that does not tell it.
  std::string ibus_daemon;
};

// The focused input context as GetFocus and FocusChanged report it.
struct EngineFocus {
  bool has_text_focus = false;
  std::string context_id;
  std::string client;
  std::uint32_t purpose = 0;
  bool operator==(const EngineFocus&) const = default;
};

struct ActiveChanged {
  bool active = false;
  std::string global_engine;
};

struct PreeditWithdrawn {
  std::string first, second, third;
};

// An engine proxy: the service's object and interface at one destination,
// the well-known name (the plain proxy) or a checked unique name.
struct EngineProxy {
  dbus::Connection connection;
  std::string destination;
};

// The verified proxy of the last successful peer check and the engine pid it
// was checked for.
struct VerifiedSlot {
  std::mutex mutex;
  std::uint32_t pid = 0;
  std::optional<EngineProxy> proxy;
};

// The engine connection handles; copies share everything.
struct ImeClient {
  dbus::Connection connection;
  EngineProxy engine;  // plain: signal subscriptions only
  std::shared_ptr<VerifiedSlot> verified;
  supervisor::StatusReceiver status;
};

// Connects to the session bus (loop thread).
async::Task<core::Result<dbus::Connection, std::string>> connect_session_bus();
// The handles for a connection, bound to the supervisor that started the engine.
ImeClient bind(dbus::Connection connection, supervisor::StatusReceiver status);

async::Task<ImeResult<core::Unit>> wait_for_owner(ImeClient client, std::chrono::milliseconds limit);
async::Task<ImeResult<EngineProxy>> checked_proxy(ImeClient client);
async::Task<bool> verify_sender(ImeClient client, std::string sender);

// The call pattern: verified proxy, call, error mapping (NotRunning forgets
// the verified proxy). `params` is floating or null.
async::Task<ImeResult<VariantRef>> call_engine(ImeClient client, const char* method, GVariant* params,
                                               const char* reply_type,
                                               dbus::ReplyWait wait = dbus::ReplyWait::Default);
async::Task<ImeResult<ImeEngineStatus>> get_status(ImeClient client);
async::Task<ImeResult<EngineFocus>> get_focus(ImeClient client);
// The reply word of CommitFor or SetPreeditFor. Each write carries a serial
// above that of every earlier write to the engine; the engine carries out a
// write once, and never one whose serial is not above the last it handled.
// Only the engine process that received the write tells its fate, and no
// time limit ends the wait for it: when the call ends without its word, that
// process is asked WriteOutcome ("stale": not carried out, and never will
// be); once it has left the bus, the fate is `Gone`.
async::Task<ImeResult<std::string>> commit_for(ImeClient client, std::string context_id, std::string text,
                                               std::uint64_t serial);
async::Task<ImeResult<std::string>> set_preedit_for(ImeClient client, std::string context_id, std::string text,
                                                    std::uint64_t serial);
async::Task<ImeResult<core::Unit>> set_active(ImeClient client, bool active);
async::Task<ImeResult<core::Unit>> deactivate(ImeClient client);
// Forgets the verified proxy (the pid stays), so the next call checks again.
void forget_verified(const ImeClient& client);

ImeEngineReply parse_reply(std::string_view reply);
ImeError map_dbus_error(const GError* error);

bool status_bool(GVariant* dict, const char* key);
std::string status_string(GVariant* dict, const char* key);
std::uint32_t status_u32(GVariant* dict, const char* key);
ImeEngineStatus decode_status(GVariant* dict);

// The engine's signals, believed only from the checked connection. A stream
// is subscribed on the plain proxy; each poll yields the next signal that
// passed the sender check and decoded, or nothing at the end.
std::shared_ptr<dbus::SignalStream> subscribe(const ImeClient& client, const char* member);
async::Task<std::optional<EngineFocus>> poll_focus_changed(ImeClient client, std::shared_ptr<dbus::SignalStream> stream);
async::Task<std::optional<ActiveChanged>> poll_active_changed(ImeClient client,
                                                              std::shared_ptr<dbus::SignalStream> stream);
async::Task<std::optional<PreeditWithdrawn>> poll_preedit_withdrawn(ImeClient client,
                                                                    std::shared_ptr<dbus::SignalStream> stream);

}  // namespace ime::client
