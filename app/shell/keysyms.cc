#include <gdk/gdk.h>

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

}  // namespace shell
