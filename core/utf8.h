#pragma once
// UTF-8 checks and repairs for text that comes from files, the environment or
// other programs (character classes live in core/unicode.h).
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr std::size_t npos = std::string_view::npos;

// Byte offset of the first byte of the first invalid sequence, or npos.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t first_invalid(std::string_view text);
inline bool valid(std::string_view text) { return first_invalid(text) == npos; }

// The text with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as decoders usually do).
std::string lossy(std::string_view text);

// Length of the valid sequence that starts at `pos` (1 to 4), or 0.
std::size_t sequence_length(std::string_view text, std::size_t pos);

// Decodes the scalar value at `pos` and advances `pos` past it; an invalid
// sequence yields U+FFFD and advances past its maximal subpart.
char32_t decode(std::string_view text, std::size_t& pos);

}  // namespace utf8
