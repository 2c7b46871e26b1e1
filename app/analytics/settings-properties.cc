/*
 * Condenses the settings into the flat JSON object sent with usage statistics. The shortcut, the
 * microphone name and the word fixes are reduced to flags or a count, so their text does not
 * appear in it.
 */
#include <system_error>

#include "app/analytics/analytics.h"
#include "app/voice/voice.h"

namespace analytics {
namespace {

bool fingerprint_exists() {
  std::error_code error;
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  return std::filesystem::is_regular_file(voice::fingerprint_path(), error);
}

// Counts lines that contain "=>", each once, comments included. "a=>b\n" splits into "a=>b" and an
// empty last line and gives 1.
std::uint64_t count_word_fixes(std::string_view text) {
  std::uint64_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find("=>") != std::string_view::npos) ++count;
    if (end == std::string_view::npos) return count;
    start = end + 1;
  }
}

}  // namespace

nlohmann::json settings_properties(const settings::Settings& s) {
  // The && checks the disk only when only_my_voice is on.
  return {
      {"model", s.model_id},
      {"mode", s.mode == settings::ShortcutMode::Hold ? "hold" : "toggle"},
      {"only_my_voice", s.only_my_voice && fingerprint_exists()},
      {"launch_at_login", s.launch_at_login},
      {"overlay_position", settings::to_string(s.overlay_position)},
      {"history_keep", s.history_keep ? nlohmann::json(*s.history_keep) : nlohmann::json()},
      {"word_fixes", count_word_fixes(s.word_fixes)},
      {"custom_shortcut", s.shortcut != "Ctrl+Alt+Space"},
      {"custom_microphone", !s.input_device.empty()},
      {"pill_close", s.pill_close},
      {"write_like_me", s.write_like_me},
  };
}

}  // namespace analytics
