#pragma once
// The one managed application state, set up once by lib::setup, and the
// application handle through which commands, actions and the controller host
// reach it and send events to the pages.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/controller/controller.h"
#include "app/engine/engine.h"
#include "app/lib/tray-handles.h"
#include "app/models/model-store.h"
#include "app/settings/history.h"
#include "app/settings/settings.h"
#include "app/shortcuts/facility.h"
#include "app/shortcuts/portal-stop.h"
#include "app/sink/sink.h"
#include "app/voice/voice.h"

namespace lib {

enum class Backend : std::uint8_t { X11 = 0, Native = 1, Portal = 2, None = 3 };
std::string_view wire_name(Backend backend);

// The shortcut status; the registration replaces the whole record.
struct ShortcutInfo {
  Backend backend = Backend::None;
  std::string session_type;
  bool registered = false;
  std::string trigger;
  bool supports_hold = false;
  std::optional<std::string> error;
  std::optional<std::string> gnome_binding;
  bool gnome_available = false;
};
nlohmann::ordered_json to_json(const ShortcutInfo& info);

// How the last dictation was stopped.
enum class StopMarker : std::uint8_t { Shortcut = 0, CloseButton = 1, Escape = 2, None = 255 };

struct AppState {
  std::shared_ptr<settings::history::HistoryStore> history;
  controller::Controller controller;
  std::shared_ptr<models::ModelStore> models;
  std::shared_ptr<voice::VoiceRecorder> voice;
  engine::Engine engine;
  sink::ImeSink sink;

  std::mutex settings_mutex;
  settings::Settings settings;

  std::mutex shortcut_mutex;
  ShortcutInfo shortcut;
  // The windows whose shortcut recorder paused the shortcuts and has not
  // resumed them yet.
  std::set<std::string> shortcuts_paused_by;
  // The X11 grab; none where the shell was built without it.
  std::shared_ptr<shortcuts::Facility> shortcut_facility;

  // The running portal task's stop channel.
  std::mutex portal_mutex;
  std::optional<shortcuts::portal::StopSender> portal_stop;

  std::mutex tray_mutex;
  std::optional<TrayHandles> tray;

  // The window whose page started the running microphone test.
  std::mutex mic_test_mutex;
  std::optional<std::string> mic_test_by;

  std::mutex clock_mutex;
  std::optional<std::chrono::steady_clock::time_point> listening_since;

  std::mutex hold_mutex;
  bool holding = false;

  std::mutex stop_mutex;
  StopMarker stop_marker = StopMarker::None;

  settings::Settings settings_copy() {
    std::lock_guard lock(settings_mutex);
    return settings;
  }
};

using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The application handle: copied freely, shared by every holder.
struct App {
  std::shared_ptr<AppState> state;
  Emitter emitter;

  // Sends an event to every window; a failure is ignored.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (emitter) emitter(event, payload);
  }
};

// What a model download needs of the application.
std::shared_ptr<models::AppHandle> models_handle(const App& app);

// The registered handle; set once by set-up before any window exists.
void register_app(App app);
std::optional<App> registered_app();

}  // namespace lib
