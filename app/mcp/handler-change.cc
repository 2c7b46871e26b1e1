// The ops that change the settings or act for the AI tool.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "app/analytics/analytics.h"
#include "app/commands/commands.h"
#include "app/commands/settings-turn.h"
#include "app/controller/status.h"
#include "app/lib/app-state.h"
#include "app/mcp/handler.h"
#include "app/models/model-store.h"
#include "core/ascii.h"
#include "core/error.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace mcp {
namespace {

using nlohmann::json;

// 1024 × 1024 × 1024 bytes. The limit is inclusive: a file of exactly this size is read, one byte
// more is refused.
constexpr std::uint64_t kMaxWavBytes = 1073741824;

// Gives back a copy of its own, so the result does not depend on how long the argument lives.
std::string trimmed(std::string_view text) { return std::string(core::unicode::trim(text)); }

// Whether the line is a fix whose heard side (before its first "=>",
// trimmed) is heard, apart from ASCII case.
bool fixes_heard(std::string_view line, std::string_view heard) {
  // Only the first arrow splits the line, and a line without one never matches. "=> x" has an
  // empty heard side and matches an empty heard; "# c => d" matches only "# c", not "c".
  std::size_t arrow = line.find("=>");
  return arrow != std::string_view::npos &&
         ascii::equal_ignoring_case(core::unicode::trim(line.substr(0, arrow)), heard);
}

// Puts the line feed between lines only, so the joined text does not end with one, whatever the
// text it came from ended with.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Unicode's mandatory breaks: LF, VT, FF, CR, NEL, U+2028 and U+2029. Any of
// them would cut the fix's line in the settings text or in an editor.
bool has_line_break(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    // decode moves pos past the character it reads, so the loop has no step of its own.
    const char32_t c = utf8::decode(word, pos);
    if ((c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

// Expects a trimmed word, since " #x" would pass the last test. An arrow inside heard would move
// the split: "a => b" stored as heard would read back as "a".
bool plain_word(std::string_view word) {
  return !has_line_break(word) && word.find("=>") == std::string_view::npos && !word.starts_with('#');
}

// The extension of the last component (a trailing "/" makes none of its own);
// none for ".name", "." and "..".
std::optional<std::string_view> extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  // The last dot of ".." is at index 1, so without this line it would count as a name with an
  // empty extension.
  if (name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "name." yields an empty extension rather than none. The view points into the caller's path and
  // is valid only as long as that is.
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return std::nullopt;
  return ext;
}

}  // namespace

// Drops every line that fixes heard, not just the first. heard must come in trimmed, because only
// the line's own side is trimmed here. The kept views point into text until join_lines copies
// them. "x => y\r\nplain\r\n" without "X" becomes "plain".
std::string remove_fix_lines(std::string_view text, std::string_view heard) {
  std::vector<std::string_view> kept;
  for (std::string_view line : text_lines(text)) {
    if (!fixes_heard(line, heard)) kept.push_back(line);
  }
  return join_lines(kept);
}

// Removes any earlier fix for the same heard words and appends the new one as the last line, so
// one heard side never has two fixes. The words are checked before the turn is taken, so a refused
// request does not hold up other changes.
Reply handle_add_word_fix(const lib::App& app, const WordFixParams& params) {
  std::string heard = trimmed(params.heard);
  std::string meant = trimmed(params.meant);
  if (heard.empty() || meant.empty()) return core::err(std::string("both heard and meant are needed"));
  if (!plain_word(heard) || !plain_word(meant)) {
    return core::err(std::string("heard and meant must be plain words (no line breaks, \"=>\" or leading \"#\")"));
  }
  commands::SettingsTurn turn;  // from copy to apply, in line with every other change
  settings::Settings copy = app.state->settings_copy();
  std::string rest = remove_fix_lines(copy.word_fixes, heard);
  std::string line = fmt::format("{} => {}", heard, meant);
  // These views point into rest and line, so both strings must stay alive until join_lines has
  // copied them.
  std::vector<std::string_view> lines;
  for (std::string_view kept : text_lines(rest)) {
    // Blank lines go whenever a fix is added; removing a fix leaves them in place.
    if (!core::unicode::trim(kept).empty()) lines.push_back(kept);
  }
  lines.push_back(line);
  copy.word_fixes = join_lines(lines);
  if (auto applied = commands::apply_settings(app, std::move(copy)); !applied.ok()) return core::err(applied.error());
  return json(fmt::format("Quorvane now writes \"{}\" for \"{}\", from the next dictation on.", meant, heard));
}

// An empty heard is allowed here, unlike when adding, so that a line such as "=> x" can be taken
// out.
Reply handle_remove_word_fix(const lib::App& app, const RemoveWordFixParams& params) {
  commands::SettingsTurn turn;  // from copy to apply, in line with every other change
  settings::Settings copy = app.state->settings_copy();
  std::string heard = trimmed(params.heard);
  auto lines = text_lines(copy.word_fixes);
  // Without a match the request ends before apply_settings, so a refusal does not write the
  // settings again. The views in lines point into copy.word_fixes and must not be used once it is
  // replaced below.
  if (std::none_of(lines.begin(), lines.end(), [&](std::string_view line) { return fixes_heard(line, heard); })) {
    return core::err(fmt::format("no word fix for \"{}\"", heard));
  }
  copy.word_fixes = remove_fix_lines(copy.word_fixes, heard);
  if (auto applied = commands::apply_settings(app, std::move(copy)); !applied.ok()) return core::err(applied.error());
  return json(fmt::format("Removed the word fix for \"{}\".", heard));
}

// Members missing from the request keep their value, and a request with none of them still applies
// the settings. All edits go to the copy, so an early return leaves the running settings as they
// were.
Reply handle_change_settings(const lib::App& app, const SettingsParams& params) {
  commands::SettingsTurn turn;  // from copy to apply, in line with every other change
  settings::Settings copy = app.state->settings_copy();
  if (params.model_id) {
    bool installed = false;
    for (const auto& model : models::list_models(app.state->models->models_dir)) {
      // The id is compared exactly, case included, and a model that is listed but not installed
      // does not count.
      if (model.id == *params.model_id && model.installed) installed = true;
    }
    if (!installed) {
      return core::err(fmt::format("model {} is not downloaded; the user can download it in Settings → Speech",
                                   *params.model_id));
    }
    copy.model_id = *params.model_id;
  }
  if (params.mode) copy.mode = *params.mode;
  if (params.overlay_position) copy.overlay_position = *params.overlay_position;
  // The test is for presence, not for the value, so a limit of 0 is stored like any other.
  if (params.history_keep) copy.history_keep = *params.history_keep;
  auto applied = commands::apply_settings(app, std::move(copy));
  if (!applied.ok()) return core::err(applied.error());
  // The reply is built from the settings that apply_settings returned; copy has been moved from by
  // now. A history without a limit is written as null.
  const settings::Settings& s = *applied;
  return json{
      {"history_keep", s.history_keep ? json(*s.history_keep) : json(nullptr)},
      {"mode", settings::to_string(s.mode)},
      {"model_id", s.model_id},
      {"overlay_position", settings::overlay_position_value(s.overlay_position)},
  };
}

Reply handle_send_feedback(const FeedbackParams& params) {
  if (core::unicode::trim(params.message).empty()) return core::err(std::string("the message is empty"));
  // Trimming serves only the emptiness test: the message goes out as it was given, and a missing
  // address as an empty string.
  if (auto sent = analytics::send_feedback(params.message, params.email.value_or("")); !sent.ok()) return core::err(sent.error());
  return json("Sent to the people making Quorvane, with the app version and operating system.");
}

// Checks run from the path's form to the file itself to the dictation, so a wrong path is reported
// as such even while a dictation runs.
Reply handle_transcribe_file(const lib::App& app, const TranscribeParams& params) {
  const std::string& path = params.path;
  if (!path.starts_with('/')) return core::err(std::string("give an absolute path"));
  // The system would read the path only up to it, past the checks below.
  if (path.find('\0') != std::string::npos) return core::err(std::string("the path holds a NUL character"));
  auto ext = extension(path);
  if (!ext || ext->size() != 3 || !ascii::equal_ignoring_case(*ext, "wav")) {
    return core::err(std::string("only WAV files; convert first, e.g. ffmpeg -i in.m4a -ar 16000 -ac 1 out.wav"));
  }
  // One open, checked and read through the same descriptor: a file swapped
  // for a pipe or a huge file after the check cannot hang or flood the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("{}: {}", path, core::errno_text(errno)));
  // Closes the descriptor on every return below. It has to stay open until the transcription ends,
  // because by_fd names the file through it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::err(fmt::format("{}: {}", path, core::errno_text(errno)));
  // Folders and pipes fail the first test. O_NONBLOCK let the open of a pipe return without
  // waiting for a writer, so it gets this far.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxWavBytes) {
    return core::err(std::string("not a file, or larger than 1 GB"));
  }
  lib::AppState& state = *app.state;
  if (controller::is_session_active(state.controller)) {
    return core::err(std::string("Quorvane is dictating right now; try again when it is done"));
  }
  std::string model_id;
  std::string word_fixes;
  {
    // One lock for both values, so they come from the same settings. It is released before the
    // transcription, which would otherwise block every settings change while it runs.
    std::lock_guard lock(state.settings_mutex);
    model_id = state.settings.model_id;
    word_fixes = state.settings.word_fixes;
  }
  auto started = std::chrono::steady_clock::now();
  // This path leads to the file already open, even if another one has since taken its name.
  const std::string by_fd = fmt::format("/proc/self/fd/{}", fd);
  auto text = engine::transcribe_file(state.engine, model_id, by_fd, word_fixes);
  if (!text.ok()) {
    std::string error = std::move(text).error();
    // The engine's errors name the descriptor path, which means nothing to the caller. The search
    // goes on after the inserted path, so a path that itself contains that text is not replaced
    // again without end.
    for (std::size_t at = error.find(by_fd); at != std::string::npos; at = error.find(by_fd, at + path.size())) {
      error.replace(at, by_fd.size(), path);
    }
    return core::err(std::move(error));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::uint64_t words = controller::count_words(*text);
  return json{{"model", model_id}, {"text", *text}, {"took_ms", static_cast<std::uint64_t>(took.count())}, {"words", words}};
}

// Without a picture "png" is null. With one it is base64 text: the five bytes "abc", 0 and 0xff
// become "YWJjAP8=".
json pill_reply(const windows::PillCapture& capture) {
  json png = nullptr;
  if (capture.png) {
    // GLib allocates the result, so it is copied and then released with g_free. The size is passed
    // along, so a zero byte does not end the picture.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(capture.png->data()), capture.png->size());
    png = std::string(encoded);
    g_free(encoded);
  }
  return json{{"pill",
               {{"height", capture.height},
                {"visible", capture.visible},
                {"width", capture.width},
                {"x", capture.x},
                {"y", capture.y}}},
              {"png", std::move(png)}};
}

Reply handle_capture_pill(const lib::App& app) {
  auto capture = windows::capture_pill(app);
  if (!capture.ok()) return core::err(capture.error());
  return pill_reply(capture.value());
}

}  // namespace mcp
