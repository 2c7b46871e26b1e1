#pragma once
// Decisions that depend on which application owns the focused input context:
// which clients get no preedit, which are terminals, and how text is cleaned
// before it is typed. Pure functions; no state, no bus.
#include <cstdint>
#include <string>
#include <string_view>

namespace ime::client {

// The IBus client name reduced to an application name: after the first ':',
// the last '/' segment, ASCII lower case, without ".py", ".bin", "-bin",
// ".real", ".wrapped" (each tried once, in that order).
std::string app_name(std::string_view client);

// Chromium, Electron and Qt-IBus clients, which get no preedit.
bool skips_preedit(std::string_view client);

// Input purpose 10, the raw client "xim", or a known terminal program.
bool is_terminal(std::uint32_t purpose, std::string_view client);

// Prepares text for typing. Either flag selects terminal mode: line breaks and
// tabs become single spaces and every other control character goes. Otherwise
// CR LF and CR become LF, tab and LF stay and other control characters go.
std::string clean_text(std::string_view text, bool terminal, bool single_line);

}  // namespace ime::client
