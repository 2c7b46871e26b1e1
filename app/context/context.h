#pragma once
// The application context: everything fixed at build time that the window
// shell is built with. Built once at start-up from constant data and
// read-only afterwards.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/context/assets.h"
#include "app/context/permissions.h"
#include "app/shell/shell.h"

namespace lib {

// Decoded 32x32 RGBA rows of icons/32x32.png, generated at build time.
extern const unsigned char kWindowIconRgba[4096];

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct Context {
  std::string identifier;
  SemanticVersion version;
  std::string content_security_policy;
  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  nlohmann::ordered_json plugins;
  assets::AssetProvider assets;
  permissions::PermissionSet permissions;
  std::vector<unsigned char> window_icon_rgba;  // 4096 bytes
};

// The stored policy. connect-src names no source: the page's only channel to
// the program is the web view's script message handler, which is no network
// connection, so every fetch, XHR, WebSocket and EventSource is refused.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'none'";

// Reads nothing from outside. Throws std::invalid_argument when one of its
// fixed texts does not parse (a broken build).
Context build_context(assets::AssetProvider provider);

// The shell's configuration from the context: identity, policy, assets with
// their script hashes, the permission check and the window icon.
shell::Config shell_config(const Context& context);

}  // namespace lib
