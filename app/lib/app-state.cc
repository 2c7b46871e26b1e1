/*
 * Holds the process-wide application handle and turns the shortcut status into JSON. The handle is
 * stored once under a mutex and handed out as copies that share one AppState. A small adapter
 * wraps such a copy to give model downloads their events, chosen model and engine.
 */
#include "app/lib/app-state.h"

namespace lib {
namespace {

std::mutex g_app_mutex;
std::optional<App> g_app;

}  // namespace

std::string_view wire_name(Backend backend) {
  switch (backend) {
    case Backend::X11: return "x11";
    case Backend::Native: return "native";
    case Backend::Portal: return "portal";
    case Backend::None: return "none";
  }
  return "none";
}

nlohmann::ordered_json to_json(const ShortcutInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backend"] = wire_name(info.backend);
  out["session_type"] = info.session_type;
  out["registered"] = info.registered;
  out["trigger"] = info.trigger;
  out["supports_hold"] = info.supports_hold;
  // An unset optional is written as null, so the key is present in every record.
  out["error"] = info.error ? nlohmann::ordered_json(*info.error) : nlohmann::ordered_json(nullptr);
  out["gnome_binding"] = info.gnome_binding ? nlohmann::ordered_json(*info.gnome_binding) : nlohmann::ordered_json(nullptr);
  out["gnome_available"] = info.gnome_available;
  return out;
}

namespace {

class ModelsHandle : public models::AppHandle {
 public:
  explicit ModelsHandle(App app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  // Reads the settings at each call, so a model chosen in the meantime is seen.
  std::optional<std::string> chosen_model_id() override { return app_.state->settings_copy().model_id; }
  std::optional<engine::Engine> engine() override { return app_.state->engine; }

 private:
  App app_;
};

}  // namespace

std::shared_ptr<models::AppHandle> models_handle(const App& app) { return std::make_shared<ModelsHandle>(app); }

void register_app(App app) {
  std::lock_guard lock(g_app_mutex);
  g_app = std::move(app);
}

// Empty until register_app has run. The returned copy keeps the state alive for its holder.
std::optional<App> registered_app() {
  std::lock_guard lock(g_app_mutex);
  return g_app;
}

}  // namespace lib
