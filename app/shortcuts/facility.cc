#include "app/shortcuts/facility.h"

#include "app/shortcuts/accelerator.h"

namespace shortcuts {

std::string_view debug_name(KeyState state) { return state == KeyState::Pressed ? "Pressed" : "Released"; }

std::optional<Hotkey> parse_hotkey(std::string_view text) {
  auto acc = parse_accelerator(text);
  if (!acc) return std::nullopt;
  std::string key = grab_key_name(acc->key);
  if (key.empty()) return std::nullopt;
  return Hotkey{acc->ctrl, acc->alt, acc->shift, acc->super, std::move(key)};
}

}  // namespace shortcuts
