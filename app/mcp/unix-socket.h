#pragma once
// The control socket's place and the small socket steps both of its ends
// share.
#include <filesystem>
#include <string>
#include <string_view>

namespace mcp {

// $XDG_RUNTIME_DIR/quorvane/mcp.sock when that variable is an absolute path,
// else ${TMPDIR:-/tmp}/quorvane-{uid}/mcp.sock. Read afresh on every call.
std::filesystem::path socket_path();

// Writes every byte (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

// The system's text for an errno value.
std::string errno_text(int errnum);

}  // namespace mcp
