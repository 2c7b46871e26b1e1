#pragma once
// The control socket that AI tools reach the program through. The stand-in
// opens no socket; switching it on logs a warning.
namespace lib {
struct App;
}

namespace mcp {

void set_enabled(const lib::App& app, bool enabled);

}  // namespace mcp
