/*
 * Asks the `ibus` command for its bus address, connects there, then sets the engine over D-Bus and
 * reads the name back through the same command until it matches. Address and read-back share one
 * helper, so both run with the scrubbed environment and the step limit. The coroutines need the
 * loop thread, as they take their runtime from Runtime::current().
 */
#include "ime/restore.h"

#include <chrono>

#include "ime/runtime.h"
#include "ime/text.h"

namespace ime::supervisor {

namespace {

constexpr std::chrono::seconds kStepLimit{2};
constexpr std::chrono::milliseconds kSettle{150};
// With each step at its limit the five rounds take 5 x (2 s + 150 ms + 2 s) = 20.75 s, after up to
// 4 s for the address and the connection.
constexpr int kAttempts = 5;

// The trimmed standard output of `ibus ARG`, or nothing when it could not be
// run or read within the step limit.
async::Task<std::optional<std::string>> ibus_output(std::string arg) {
  auto child = process::Child::spawn(ibus_command({arg}));
  if (!child.ok()) co_return std::nullopt;
  auto output = co_await Runtime::current()->with_timeout(child.value().read_output(), kStepLimit);
  // The outer value is empty when the limit passed, the inner one is an error when reading failed.
  // The exit status plays no part.
  if (!output || !output->ok()) co_return std::nullopt;
  co_return trim_space(make_valid_utf8(output->value()));
}

}  // namespace

process::Command ibus_command(const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {"ibus"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.unset_env = process::scrubbed_variables();
  command.out = process::Stream::Pipe;
  command.err = process::Stream::Pipe;
  command.kill_on_drop = false;
  return command;
}

async::Future<core::Result<dbus::Connection, ErrorRef>> ibus_connection(const std::string& address) {
  return dbus::connect(address);
}

async::Task<bool> restore_previous_engine(std::string engine) {
  Runtime* runtime = Runtime::current();
  auto address = co_await ibus_output("address");
  if (!address) co_return false;
  auto connection = co_await runtime->with_timeout(ibus_connection(*address), kStepLimit);
  if (!connection || !connection->ok()) co_return false;
  GDBusConnection* bus = connection->value().get();
  // Closes the bus on each way out, also when a stopping runtime destroys this frame in mid-wait.
  // Declared after `connection`, it runs while that still holds the bus.
  struct Closer {
    GDBusConnection* bus;
    ~Closer() { g_dbus_connection_close(bus, nullptr, nullptr, nullptr); }
  } closer{bus};
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Only the read-back counts: the reply is not looked at.
    co_await runtime->with_timeout(dbus::call(bus, "org.freedesktop.IBus", "/org/freedesktop/IBus",
                                              "org.freedesktop.IBus", "SetGlobalEngine",
                                              g_variant_new("(s)", engine.c_str()), nullptr),
                                   kStepLimit);
    co_await runtime->sleep(kSettle);
    auto current = co_await ibus_output("engine");
    if (current && *current == engine) co_return true;
  }
  co_return false;
}

}  // namespace ime::supervisor
