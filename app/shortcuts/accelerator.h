#pragma once
// Accelerator texts as the settings keep them ("Ctrl+Alt+Space") and their
// GNOME ("<Control><Alt>space") and portal ("CTRL+ALT+space") notations.
#include <optional>
#include <string>
#include <string_view>

namespace shortcuts {

struct Accelerator {
  std::string key;  // as written, trimmed
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;

  bool operator==(const Accelerator&) const = default;
};

// None when the text has no key piece.
std::optional<Accelerator> parse_accelerator(std::string_view text);
// The X keysym name for a key piece ("KeyA" -> "a", "Enter" -> "Return",
// "[" -> "bracketleft").
std::string key_name(std::string_view key);
// The same, with a punctuation or non-ASCII key as the character itself: the
// X11 key grab finds the keysym that types it.
std::string grab_key_name(std::string_view key);
std::optional<std::string> to_gnome_binding(std::string_view text);
// The GNOME binding as earlier versions wrote it, with a punctuation or
// non-ASCII key as the raw character ("<Control>["): such an entry is
// found and rewritten.
std::optional<std::string> former_gnome_binding(std::string_view text);
std::optional<std::string> to_portal_trigger(std::string_view text);

}  // namespace shortcuts
