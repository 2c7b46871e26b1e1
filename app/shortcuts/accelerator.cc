#include "app/shortcuts/accelerator.h"

#include <array>
#include <utility>

#include "app/shell/shell.h"
#include "core/ascii.h"
#include "core/unicode.h"

namespace shortcuts {
namespace {

// "f" and a decimal number from 0 to 255.
bool function_key(std::string_view lower) {
  if (lower.size() < 2 || lower[0] != 'f') return false;
  unsigned value = 0;
  for (char c : lower.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kNames{{
    {",", "comma"},          {"-", "minus"},          {".", "period"},     {"/", "slash"},
    {";", "semicolon"},      {"=", "equal"},          {"esc", "Escape"},   {"escape", "Escape"},
    {"tab", "Tab"},          {"end", "End"},          {"home", "Home"},    {"space", "space"},
    {"enter", "Return"},     {"return", "Return"},    {"comma", "comma"},  {"slash", "slash"},
    {"minus", "minus"},      {"equal", "equal"},      {"pause", "Pause"},  {"period", "period"},
    {"insert", "Insert"},    {"delete", "Delete"},    {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
    {"backspace", "BackSpace"}, {"semicolon", "semicolon"}, {"scrolllock", "Scroll_Lock"},
}};

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  bool has_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view piece = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    piece = core::unicode::trim(piece);
    if (piece.empty()) continue;
    std::string word = ascii::to_lower(piece);
    if (word == "ctrl" || word == "control" || word == "cmdorctrl" || word == "commandorcontrol") {
      acc.ctrl = true;
    } else if (word == "alt" || word == "option") {
      acc.alt = true;
    } else if (word == "shift") {
      acc.shift = true;
    } else if (word == "super" || word == "meta" || word == "logo" || word == "cmd" || word == "command" ||
               word == "win") {
      acc.super = true;
    } else {
      acc.key = std::string(piece);
      has_key = true;
    }
  }
  if (!has_key) return std::nullopt;
  return acc;
}

namespace {

// The keysym name of a key piece. Before single characters were written by
// their keysym names, one byte was written lower-cased and any other
// character as it stands.
std::string name_of_key(std::string_view key, bool characters_by_name) {
  if (key.size() == 4 && key.starts_with("Key")) {
    key.remove_prefix(3);
  } else if (key.size() >= 5 && key.starts_with("Digit")) {
    key.remove_prefix(5);
  }
  if (key.empty()) return {};
  std::string lower = ascii::to_lower(key);
  for (const auto& [from, to] : kNames) {
    if (lower == from) return std::string(to);
  }
  if (function_key(lower)) return ascii::to_upper(lower);
  bool letter_or_digit = lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9'));
  if (lower.size() == 1 && (letter_or_digit || !characters_by_name)) return lower;
  // GTK, and so GNOME and the portal, read "<Control>[" as no key at all.
  if (characters_by_name) {
    if (auto name = shell::keysym_name_for_character(core::unicode::to_lower(key))) return *name;
  }
  return std::string(key);
}

std::optional<std::string> gnome_binding(std::string_view text, bool characters_by_name) {
  auto acc = parse_accelerator(text);
  if (!acc) return std::nullopt;
  std::string out;
  if (acc->ctrl) out += "<Control>";
  if (acc->alt) out += "<Alt>";
  if (acc->shift) out += "<Shift>";
  if (acc->super) out += "<Super>";
  out += name_of_key(acc->key, characters_by_name);
  return out;
}

}  // namespace

std::string key_name(std::string_view key) { return name_of_key(key, true); }

std::string grab_key_name(std::string_view key) { return name_of_key(key, false); }

std::optional<std::string> to_gnome_binding(std::string_view text) { return gnome_binding(text, true); }

std::optional<std::string> former_gnome_binding(std::string_view text) { return gnome_binding(text, false); }

std::optional<std::string> to_portal_trigger(std::string_view text) {
  auto acc = parse_accelerator(text);
  if (!acc) return std::nullopt;
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '+';
    out += piece;
  };
  if (acc->ctrl) add("CTRL");
  if (acc->alt) add("ALT");
  if (acc->shift) add("SHIFT");
  if (acc->super) add("LOGO");
  add(key_name(acc->key));
  return out;
}

}  // namespace shortcuts
