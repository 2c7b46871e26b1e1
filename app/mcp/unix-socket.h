#pragma once
// The control socket's place and the small socket steps both of its ends
// share.
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// $XDG_RUNTIME_DIR/quorvane/mcp.sock when that variable is an absolute path,
// else ${TMPDIR:-/tmp}/quorvane-{uid}/mcp.sock. Read afresh on every call.
std::filesystem::path socket_path();

// A folder the socket may live in: a directory (not a link to one) of this
// user that nobody else can enter. `info` comes from lstat or from fstat of
// the folder opened without following links.
bool private_to_user(const struct stat& info);

// The socket address of `path`; none when the path does not fit sun_path.
std::optional<sockaddr_un> unix_address(const std::filesystem::path& path);

// Writes every byte (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace mcp
