// The ops that read the application's state, and the log level.
#include <algorithm>
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/controller/status.h"
#include "app/lib/app-state.h"
#include "app/logbuf/logbuf.h"
#include "app/mcp/handler.h"
#include "app/models/model-store.h"
#include "core/ascii.h"
#include "core/log.h"
#include "core/quoted.h"
#include "core/unicode.h"

namespace mcp {
namespace {

using nlohmann::json;

// Lower-cased; none when empty after that.
std::optional<std::string> folded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lower = core::unicode::to_lower(*text);
  if (lower.empty()) return std::nullopt;
  return lower;
}

}  // namespace

// Each view points into `text`, so the underlying string must outlive the returned vector and stay
// unchanged while it is in use.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return goes only when a line feed ended the line: "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the next step: with no line feed found, lf + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Reply handle_state(const lib::App& app) {
  lib::AppState& state = *app.state;
  json status = status::status_to_value(controller::status(state.controller));
  nlohmann::ordered_json report = commands::diagnostics_report(state);
  // Empties the report's log but keeps the member, so readers still find an array; handle_logs is
  // the op that returns log lines.
  report["log"] = nlohmann::ordered_json::array();
  return json{{"diagnostics", json(report)}, {"status", std::move(status)}};
}

Reply handle_logs(const LogsParams& params) {
  std::vector<std::string> lines = logbuf::recent_lines();
  // Filtering comes before the count is applied, so the caller gets the last matching lines, not
  // the matches among the last lines. An empty filter counts as none and keeps every line.
  if (auto filter = folded(params.filter)) {
    std::erase_if(lines, [&](const std::string& line) {
      return core::unicode::to_lower(line).find(*filter) == std::string::npos;
    });
  }
  // The cap is applied in 64 bits, before the value narrows to size_t. A request for 0 lines is
  // honoured and gives an empty array; only an absent number means 100.
  std::size_t count = params.lines ? std::min<std::uint64_t>(*params.lines, logbuf::kRingLines) : 100;
  // Drops from the front: 250 lines with a count of 100 skip 150. The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer lines than asked for.
  std::size_t skip = lines.size() > count ? lines.size() - count : 0;
  return json(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()));
}

Reply handle_set_log_level(const LogLevelParams& params) {
  // The index of the matching word is itself the level number, so the order of kLevelWords must
  // agree with core::log::Level.
  for (std::size_t level = 0; level < logbuf::kLevelWords.size(); ++level) {
    if (!ascii::equal_ignoring_case(params.level, logbuf::kLevelWords[level])) continue;
    logbuf::set_max_level(static_cast<int>(level));
    std::string name = ascii::to_upper(logbuf::kLevelWords[level]);
    // Runs after the new level is set, and announces it only when the chosen index reaches Info.
    if (level >= static_cast<std::size_t>(core::log::Level::Info)) {
      core::log::info("quorvane_lib::logbuf", "log level: {}", name);
    }
    return json(fmt::format("log level is {}", name));
  }
  return core::err(fmt::format("unknown level {}", text::quoted_literal(params.level)));
}

Reply handle_search_history(const lib::App& app, const HistoryParams& params) {
  lib::AppState& state = *app.state;
  std::optional<std::uint64_t> keep = state.settings_copy().history_keep;
  const std::uint64_t limit = params.limit ? std::min<std::uint64_t>(*params.limit, 100) : 10;
  std::vector<settings::history::HistoryEntry> entries;
  // A limit of 0 leaves the history unread and answers with an empty list.
  if (limit > 0) {
    auto query = folded(params.query);
    auto app_filter = folded(params.app);
    entries = settings::history::newest_entries(
        *state.history, limit, [&](const settings::history::HistoryEntry& entry) {
          // Both filters must hold. An entry without a target client is compared as empty text.
          return (!query || settings::history::holds_folded(entry.text, *query)) &&
                 (!app_filter || settings::history::holds_folded(entry.target_client.value_or(""), *app_filter));
        });
  }
  const std::uint64_t now = controller::wall_clock_ms();
  json dictations = json::array();
  for (const auto& entry : entries) {
    // An entry counts as delivered only if neither doubt flag is set. A start later than the clock
    // gives 0 minutes instead of an unsigned wrap; 150000 ms ago gives 2, rounded down.
    dictations.push_back({
        {"app", entry.target_client ? json(*entry.target_client) : json(nullptr)},
        {"delivered", !entry.undelivered && !entry.maybe_undelivered},
        {"minutes_ago", entry.started_at_ms > now ? 0 : (now - entry.started_at_ms) / 60000},
        {"started_at_ms", entry.started_at_ms},
        {"text", entry.text},
        {"words", entry.words},
    });
  }
  json out = {{"dictations", std::move(dictations)}};
  // An unset history_keep does not equal 0, so the note appears only for an explicit 0.
  if (keep == 0u) out["note"] = "Past dictations are off in Settings → History, so only this run's last one is kept.";
  return out;
}

Reply handle_get_settings(const lib::App& app) {
  lib::AppState& state = *app.state;
  settings::Settings s = state.settings_copy();
  json models = json::array();
  for (const auto& model : models::list_models(state.models->models_dir)) {
    models.push_back(
        {{"id", model.id}, {"installed", model.installed}, {"languages", model.languages}, {"name", model.name}});
  }
  json fixes = json::array();
  // Lines without "=>" are left out of the reply. The views refer to the local copy `s`, which
  // outlives this loop.
  for (std::string_view line : text_lines(s.word_fixes)) {
    if (line.find("=>") != std::string_view::npos) fixes.push_back(std::string(line));
  }
  return json{
      {"history_keep", s.history_keep ? json(*s.history_keep) : json(nullptr)},
      {"launch_at_login", s.launch_at_login},
      {"mode", settings::to_string(s.mode)},
      {"model_id", s.model_id},
      {"models", std::move(models)},
      {"only_my_voice", s.only_my_voice},
      {"overlay_position", settings::overlay_position_value(s.overlay_position)},
      {"shortcut", s.shortcut},
      {"usage_stats", s.usage_stats},
      {"word_fixes", std::move(fixes)},
  };
}

}  // namespace mcp
