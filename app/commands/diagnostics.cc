// The diagnostics report behind the diagnostics page.
#include <cstdlib>

#include "app/commands/commands.h"
#include "app/lib/lib.h"
#include "app/logbuf/logbuf.h"
#include "app/settings/history.h"
#include "app/shortcuts/registration.h"
#include "core/asr.h"
#include "core/utf8.h"

namespace commands {

// Collects one JSON snapshot of the speech engine, text sink, audio source, models folder,
// shortcut, file paths and recent log lines. Keys keep the order in which they are added here. The
// parts are read one after another, so the report is not a single consistent moment across them.
nlohmann::ordered_json diagnostics_report(lib::AppState& state) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  const auto& speech = controller::speech_engine(state.controller);
  const auto& sink = controller::text_sink(state.controller);
  out["version"] = lib::kVersion;
  out["speech"] = speech->name();
  out["sink"] = sink->describe();
  out["sink_injects"] = sink->injects();
  out["ime"] = sink::to_json(sink::diagnostics(state.sink));
  out["engine"] = engine::describe_loading(state.engine);
  auto audio = engine::test_audio(state.engine);
  out["audio"] = audio ? "test audio " + core::asr::path_text(*audio) : std::string("microphone");
  auto summary = engine::last_session_summary(state.engine);
  // Without a summary the key stays in the report with a null value.
  out["last_session"] = summary ? ordered_json(*summary) : ordered_json(nullptr);
  out["models_dir"] = core::asr::path_text(state.models->models_dir);
  out["session_type"] = shortcuts::session_type();
  const char* backend = std::getenv("GDK_BACKEND");
  // An unset variable and one that is not valid UTF-8 both read "(default)"; raw invalid bytes
  // would make a later dump of the report throw.
  out["gdk_backend"] = backend && utf8::valid(backend) ? std::string(backend) : std::string("(default)");
  // Held until the return, so the path and log calls below run under it as well.
  std::lock_guard lock(state.shortcut_mutex);
  out["shortcut"] = lib::to_json(state.shortcut);
  out["settings_path"] = core::asr::path_text(settings::config_dir() / "settings.json");
  out["log_path"] = core::asr::path_text(logbuf::log_path());
  out["history_path"] = core::asr::path_text(settings::history::history_path());
  out["log"] = logbuf::recent_lines();
  return out;
}

}  // namespace commands
