#include <gdk/gdk.h>

#include <fmt/format.h>

#include "app/shell/shell.h"
#include "core/utf8.h"

namespace shell {

std::optional<unsigned long> keysym_for_character(std::string_view text) {
  if (text.empty() || !utf8::valid(text)) return std::nullopt;
  std::size_t pos = 0;
  char32_t ch = utf8::decode(text, pos);
  if (pos != text.size()) return std::nullopt;
  // GDK key values are X keysyms; legacy ones come first where they exist
  // (Cyrillic_shorti for "й"), which is what keyboard maps hold.
  return gdk_unicode_to_keyval(ch);
}

std::optional<std::string> keysym_name_for_character(std::string_view text) {
  auto keysym = keysym_for_character(text);
  if (!keysym) return std::nullopt;
  // Keysyms made from a code point are named U and its hex digits, as X
  // and GTK read them back.
  if ((*keysym & 0xff000000UL) == 0x01000000UL) return fmt::format("U{:04X}", *keysym & 0xffffffUL);
  const char* name = gdk_keyval_name(static_cast<guint>(*keysym));
  if (!name) return std::nullopt;
  return std::string(name);
}

}  // namespace shell
