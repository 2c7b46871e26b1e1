#pragma once
// Giving the user's previous IBus engine back at quit.
#include <string>
#include <vector>

#include "core/result.h"
#include "ime/async.h"
#include "ime/dbus.h"
#include "ime/process.h"

namespace ime::supervisor {

// `ibus ARGS...` from PATH, standard output and error captured, the scrubbed
// variables removed, not killed when nobody waits for it any more.
process::Command ibus_command(const std::vector<std::string>& args);

// A message-bus connection to the IBus bus at `address`.
async::Future<core::Result<dbus::Connection, ErrorRef>> ibus_connection(const std::string& address);

// Makes `engine` IBus's global engine again; true when `ibus engine` then
// reports exactly that name. Loop thread; never fails otherwise.
async::Task<bool> restore_previous_engine(std::string engine);

}  // namespace ime::supervisor
