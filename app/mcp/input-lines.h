#pragma once
// The input lines of `quorvane mcp`, each read whole up to a cap: an overlong
// line is passed over to its end without being kept.
#include <cstddef>
#include <istream>
#include <string>

namespace mcp {

// The largest useful message is a tool call whose control request fills the
// control socket's 65536-byte line; written with escapes such as \u0001 it
// takes at most six times that. 1 MiB leaves room to spare.
inline constexpr std::size_t kMaxInputLine = std::size_t{1} << 20;

enum class InputLine { Read, TooLong, End };

// The next line without its line feed (the last one may lack it). TooLong
// leaves `line` with the first `cap` bytes only; End means no byte was left.
InputLine read_line(std::istream& in, std::string& line, std::size_t cap = kMaxInputLine);

}  // namespace mcp
