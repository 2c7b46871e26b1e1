#include "app/mcp/control-socket.h"

#include "core/log.h"

namespace mcp {

void set_enabled(const lib::App&, bool enabled) {
  if (enabled) core::log::warn("quorvane_lib::mcp", "mcp: AI tool support is not available");
}

}  // namespace mcp
