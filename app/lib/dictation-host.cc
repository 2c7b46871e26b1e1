/*
 * Carries what the dictation controller reports out to the pages, the tray, analytics and the
 * history, and gives it clipboard and rewrite services in return. While a dictation runs, status,
 * transcript and level updates go straight out as page events; a status update also queues a
 * main-thread pass for the overlay, tray and Escape shortcut. When the dictation ends, its record
 * becomes one analytics event and, if it has text, one history entry. The listening clock and the
 * stop marker are shared through the app state, each behind its own mutex.
 */
#include "app/lib/dictation-host.h"

#include <cmath>

#include "app/analytics/analytics.h"
#include "app/lib/actions.h"
#include "app/lib/tray.h"
#include "app/rewrite/rewrite.h"
#include "app/shell/shell.h"
#include "app/shortcuts/registration.h"
#include "app/windows/windows.h"
#include "core/log.h"

namespace lib {

std::string_view stopped_by(StopMarker marker) {
  switch (marker) {
    case StopMarker::Shortcut: return "shortcut";
    case StopMarker::CloseButton: return "close_button";
    case StopMarker::Escape: return "escape";
    case StopMarker::None: return "other";
  }
  // Reached only by a value outside the enumerators above; with no default in the switch,
  // compilers can warn when a new marker is not handled.
  return "other";
}

settings::history::HistoryEntry history_entry(const controller::DictationRecord& record) {
  settings::history::HistoryEntry entry;
  // The id is the start time in milliseconds, so two records with the same start would share an
  // id.
  entry.id = std::to_string(record.started_at_ms);
  entry.started_at_ms = record.started_at_ms;
  entry.duration_ms = record.duration_ms;
  entry.text = record.text;
  entry.words = controller::count_words(record.text);
  entry.target_client = record.target_client;
  entry.undelivered = record.undelivered;
  entry.maybe_undelivered = record.maybe_undelivered;
  entry.spoken = record.spoken;
  return entry;
}

status::Transcript shown_transcript(const status::Transcript& transcript) {
  const std::string& committed = transcript.committed;
  if (committed.size() <= kShownCommittedBytes) return transcript;
  // With 2500 committed bytes the search starts at byte 500; if the next space is at 503, the
  // shown text starts at 504.
  std::size_t from = committed.size() - kShownCommittedBytes;
  // From the first word that starts within the budget; a single word longer
  // than that is cut at a character.
  const std::size_t space = committed.find_first_of(" \n\t", from);
  if (space != std::string::npos) {
    from = committed.find_first_not_of(" \n\t", space);
    // Only whitespace was left after that space, so the committed part is sent empty.
    if (from == std::string::npos) from = committed.size();
  } else {
    while (from < committed.size() && (static_cast<unsigned char>(committed[from]) & 0xC0) == 0x80) ++from;
  }
  return {committed.substr(from), transcript.tentative};
}

void Host::state(const status::Status& status) {
  app_.emit("quorvane://state", status::status_to_value(status));
  {
    // The clock is set by the first active status and left alone by later ones, so it counts from
    // the session's start, not from the latest phase change.
    std::lock_guard lock(app_.state->clock_mutex);
    if (!status.session_active) {
      app_.state->listening_since.reset();
    } else if (!app_.state->listening_since) {
      app_.state->listening_since = std::chrono::steady_clock::now();
    }
  }
  // The controller holds its mutex here: the window work runs later, on the
  // main thread, from a status it reads again itself.
  shell::spawn_task([app = app_] { shell::post_main([app] { on_state_changed_main(app); }); });
}

void Host::transcript(const status::Transcript& transcript) {
  const status::Transcript shown = shown_transcript(transcript);
  app_.emit("quorvane://transcript", {{"committed", shown.committed}, {"tentative", shown.tentative}});
}

void Host::level(float level) {
  // JSON has no NaN or infinity, so the pages get null for these; the tray is handed the level as
  // it came.
  nlohmann::ordered_json value = std::isfinite(level) ? nlohmann::ordered_json(level) : nlohmann::ordered_json(nullptr);
  app_.emit("quorvane://level", {{"level", value}});
  with_tray(app_, [level](TrayHandles& tray) { update_tray_icon(tray, level); });
}

core::Result<void, std::string> Host::copy_to_clipboard(const std::string& text) {
  if (!shell::Shell::instance()) return core::err(std::string("no clipboard"));
  shell::set_clipboard_text(text);
  return {};
}

void Host::finished(const controller::DictationRecord& record) {
  std::uint64_t words = controller::count_words(record.text);
  settings::Settings settings = app_.state->settings_copy();
  StopMarker marker;
  {
    // Read and reset under one lock, and before the return for empty text, so a marker is never
    // carried over to the next dictation.
    std::lock_guard lock(app_.state->stop_mutex);
    marker = app_.state->stop_marker;
    app_.state->stop_marker = StopMarker::None;
  }
  nlohmann::ordered_json properties = {
      {"duration_ms", record.duration_ms},
      {"words", words},
      {"model", settings.model_id},
      {"mode", settings.mode == settings::ShortcutMode::Hold ? "hold" : "toggle"},
      {"undelivered", words > 0 && record.undelivered},
      {"stopped_by", stopped_by(marker)},
      {"rewritten", record.spoken.has_value()},
      {"words_dropped", record.ignored_count},
  };
  analytics::capture(app_, "dictation_finished", properties);
  if (record.text.empty()) return;
  if (auto appended = settings::history::append_entry(*app_.state->history, history_entry(record)); !appended.ok()) {
    core::log::error(kLogTarget, "history: {}", appended.error());
  }
  // A failed append is only logged and still gets here; just a limit of exactly 0 skips the event.
  if (settings.history_keep != std::uint64_t{0}) emit_history(app_);
}

core::Result<std::string, std::string> Host::rewrite(const std::string& text, bool terminal) {
  std::string style = app_.state->settings_copy().write_like_me_style;
  auto key = rewrite::read_api_key();
  if (!key) return core::err(std::string("No Claude API key in Settings"));
  return rewrite::rewrite_dictation(*key, style, text, terminal, api_ ? *api_ : rewrite::default_api());
}

void on_state_changed_main(const App& app) {
  // Several passes may be queued by quick changes; each applies the status current when it runs,
  // so a late one does not bring back an old state.
  status::Status status = controller::status(app.state->controller);
  if (status.phase != status::Phase::Idle && !status.hidden) {
    windows::show_overlay(app);
  } else {
    windows::schedule_overlay_hide(app);
  }
  refresh_tray(app, status.session_active ? 1 : 0);
  shortcuts::set_escape_shortcut(app);
}

}  // namespace lib
