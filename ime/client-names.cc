/*
 * Reduces an IBus client name to an application name, looks it up in two fixed lists, and rewrites
 * text for typing. Both lookups go through app_name, so a change to its stripping changes what the
 * lists can match. clean_text asks break_at and control_at at each position how many bytes to
 * consume, and copies the byte when they return 0. Text is read as UTF-8 bytes and is not
 * validated.
 */
#include "ime/client-names.h"

#include <algorithm>
#include <array>

namespace ime::client {

namespace {

// Entries are compared with the result of app_name, so they must be in lower case. The array size
// must equal the number of entries: a larger one would add empty names, which match an empty
// client.
constexpr std::array<std::string_view, 26> kSkipsPreedit = {
    "chrome",        "chromium",      "electron",       "qibusinputcontext", "chromium-browser",
    "google-chrome", "brave-browser", "brave",          "msedge",            "microsoft-edge",
    "vivaldi",       "vivaldi-bin",   "opera",          "code",              "code-insiders",
    "codium",        "cursor",        "slack",          "discord",           "signal-desktop",
    "obsidian",      "teams-for-linux", "element-desktop", "notion-app",     "spotify",
    "claude",
};

constexpr std::array<std::string_view, 33> kTerminals = {
    "gnome-terminal-server", "gnome-terminal", "kgx",       "gnome-console", "ptyxis",
    "tilix",                 "terminator",     "xfce4-terminal", "mate-terminal", "lxterminal",
    "qterminal",             "konsole",        "yakuake",   "guake",         "tilda",
    "blackbox",              "terminology",    "sakura",    "kitty",         "alacritty",
    "wezterm",               "wezterm-gui",    "foot",      "footclient",    "xterm",
    "uxterm",                "urxvt",          "rxvt",      "st",            "warp",
    "ghostty",               "contour",        "cool-retro-term",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Byte length of a line-break-like character at i (terminal mode turns runs
// of these into one space), or 0.
std::size_t break_at(std::string_view s, std::size_t i) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would never
  // equal 0xC2 or 0xE2.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 == '\t' || b0 == '\n' || b0 == '\v' || b0 == '\f' || b0 == '\r') return 1;
  if (b0 == 0xC2 && i + 1 < s.size() && b(i + 1) == 0x85) return 2;  // U+0085
  if (b0 == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
    return 3;  // U+2028, U+2029
  }
  return 0;
}

// Byte length of a control character (U+0000..U+001F, U+007F..U+009F) at i, or 0.
std::size_t control_at(std::string_view s, std::size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x20 || b0 == 0x7F) return 1;
  if (b0 == 0xC2 && i + 1 < s.size()) {
    const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 >= 0x80 && b1 <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::string app_name(std::string_view client) {
  if (std::size_t colon = client.find(':'); colon != std::string_view::npos) client.remove_prefix(colon + 1);
  if (std::size_t slash = client.rfind('/'); slash != std::string_view::npos) client.remove_prefix(slash + 1);
  std::string name(client);
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view suffix : {".py", ".bin", "-bin", ".real", ".wrapped"}) {
    // The size test keeps the unsigned subtraction from wrapping, which would make substr throw. A
    // name equal to a suffix becomes empty.
    if (name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix) {
      name.resize(name.size() - suffix.size());
    }
  }
  return name;
}

// The temporary string from app_name lives until listed has returned, so the view of it stays
// valid.
bool skips_preedit(std::string_view client) { return listed(kSkipsPreedit, app_name(client)); }

bool is_terminal(std::uint32_t purpose, std::string_view client) {
  if (purpose == 10) return true;
  if (client == "xim") return true;
  return listed(kTerminals, app_name(client));
}

std::string clean_text(std::string_view text, bool terminal, bool single_line) {
  std::string out;
  out.reserve(text.size());
  if (terminal || single_line) {
    bool in_break = false;
    for (std::size_t i = 0; i < text.size();) {
      // break_at has to come first, because control_at also matches tab, LF and U+0085 and would
      // drop them without leaving a space.
      if (std::size_t n = break_at(text, i)) {
        if (!in_break) out += ' ';
        in_break = true;
        i += n;
      } else if (std::size_t n = control_at(text, i)) {
        i += n;  // dropped without ending a run of breaks
      } else {
        out += text[i++];
        in_break = false;
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    const char ch = text[i];
    if (ch == '\r') {
      out += '\n';
      // CR LF is consumed as a pair, or its LF would add a second line break: "\r\r\n" gives two
      // LFs, one for the lone CR and one for the pair.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (ch == '\t' || ch == '\n') {
      out += ch;
      ++i;
    } else if (std::size_t n = control_at(text, i)) {
      i += n;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

}  // namespace ime::client
