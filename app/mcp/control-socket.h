#pragma once
// The control socket that `quorvane mcp` reaches the running program through:
// a Unix stream socket in a private directory, open while AI tools are
// allowed. Each connection is served on the shell's task runtime, one request
// line and one reply line at a time.
#include <chrono>
#include <functional>
#include <string_view>

namespace lib {
struct App;
}

namespace mcp {

inline constexpr std::string_view kLogTarget = "quorvane_lib::mcp";
// A request line may not be longer, line feed included.
inline constexpr std::size_t kMaxRequestLine = 65536;
// A connection that sends no request for this long after it opened or after
// its last reply is answered why and closed...
inline constexpr std::chrono::seconds kIdleLimit{10};
// ...and so is one whose request line has not ended this long after its
// first byte.
inline constexpr std::chrono::seconds kLineLimit{10};

// Opens or closes the socket; every failure is logged. A socket another
// program of this user answers on (another login's) is left to it. Ends by
// posting the tray item's refresh with what AI tools reach now.
void set_enabled(const lib::App& app, bool enabled);

// Whom AI tools reach through the socket path: nobody, this program, or
// another program of this user that answered there first.
enum class ToolsReach { None, Here, OtherProgram };

// What shows the tray's "AI tools can use Quorvane" item: run on the main
// thread after every set_enabled. The tray sets it once it exists.
using TrayItemHook = std::function<void(const lib::App& app, ToolsReach reach)>;
void set_tray_item_hook(TrayItemHook hook);

}  // namespace mcp
