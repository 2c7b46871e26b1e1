#pragma once
// The global-shortcut facility: grabs key combinations for the whole desktop
// and reports each press and release to one handler. Shortcuts are named by
// accelerator texts and identified by their modifiers and key, so
// "Ctrl+Alt+Space" and "ctrl+alt+space" are one shortcut.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shortcuts {

enum class KeyState : std::uint8_t { Pressed = 0, Released = 1 };
std::string_view debug_name(KeyState state);

struct Hotkey {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // X keysym name: "space", "a", "Escape"

  bool operator==(const Hotkey&) const = default;
  bool is_escape() const { return !ctrl && !alt && !shift && !super && key == "Escape"; }
};

// None when the text names no key.
std::optional<Hotkey> parse_hotkey(std::string_view text);

using HotkeyHandler = std::function<void(const Hotkey& hotkey, KeyState state)>;
using FacilityResult = core::Result<void, std::string>;

class Facility {
 public:
  virtual ~Facility() = default;
  virtual FacilityResult register_hotkey(std::string_view text) = 0;
  virtual FacilityResult unregister(std::string_view text) = 0;
  virtual FacilityResult unregister_all() = 0;
  virtual bool is_registered(std::string_view text) = 0;
};

}  // namespace shortcuts
