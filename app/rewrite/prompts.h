#pragma once
// The instructions sent with every request, fixed byte for byte: the first
// system block is cached by the API, so any change costs every user a miss.
#include <string_view>

namespace rewrite {

// The system prompt of a rewrite, before the author's style.
extern const std::string_view kBasePrompt;
// The second system block when the text goes into a terminal.
extern const std::string_view kTerminalParagraph;
// The system prompt that turns pasted messages into a style description.
extern const std::string_view kStylePrompt;

}  // namespace rewrite
