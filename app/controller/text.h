#pragma once
// Pure text rules of the controller: Unicode white space, the held-back
// trailing "new", and the voice commands and cleaning applied before typing.
#include <cstddef>
#include <string>
#include <string_view>

namespace controller {

// Byte length of the white-space character (Unicode White_Space) that starts
// at byte i of s, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i);
// Byte length of the white-space character that ends just before byte end, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end);
bool is_blank(std::string_view s);
// Without leading and trailing white space.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

struct HeldBack {
  std::string now;   // type this
  std::string held;  // keep this for a later delivery
};
// While live, a last word "new" may begin a voice command whose second word
// has not been recognised yet: it is held back with what follows it.
HeldBack hold_back_trailing_new(std::string_view text, bool live);

// Applies "new line" and "new paragraph" and cleans the text for the target.
std::string format_for_target(std::string_view text, bool terminal);

}  // namespace controller
