#include "app/mcp/input-lines.h"

namespace mcp {

InputLine read_line(std::istream& in, std::string& line, std::size_t cap) {
  line.clear();
  // Straight from the buffer: the stream's own input would flush a tied
  // output stream, which call threads write to.
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  bool too_long = false;
  for (;;) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return InputLine::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < cap) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  return too_long ? InputLine::TooLong : InputLine::Read;
}

}  // namespace mcp
