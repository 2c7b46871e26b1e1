#include "app/lib/tray.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/lib/actions.h"
#include "app/shell/shell.h"
#include "app/updates/updates.h"
#include "app/windows/windows.h"

// The embedded pictures: idle, then the four listening frames, for each set.
#define QUORVANE_TRAY_PNGS(X)                                                                                \
  X(white_idle) X(white_listening_0) X(white_listening_1) X(white_listening_2) X(white_listening_3)          \
  X(dark_idle) X(dark_listening_0) X(dark_listening_1) X(dark_listening_2) X(dark_listening_3)
#define QUORVANE_DECLARE_PNG(name)                      \
  extern const unsigned char quorvane_tray_##name##_png[]; \
  extern const std::size_t quorvane_tray_##name##_png_size;
QUORVANE_TRAY_PNGS(QUORVANE_DECLARE_PNG)

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVersionText = "Quorvane " QUORVANE_VERSION;
constexpr std::chrono::milliseconds kFrameInterval{120};

struct Embedded {
  const unsigned char* data;
  const std::size_t& size;
};

#define QUORVANE_PNG_ENTRY(name) {quorvane_tray_##name##_png, quorvane_tray_##name##_png_size},
const Embedded kPictures[] = {QUORVANE_TRAY_PNGS(QUORVANE_PNG_ENTRY)};
const Embedded* const kWhite = &kPictures[0];
const Embedded* const kDark = &kPictures[5];

std::string model_text(std::string_view label) { return fmt::format("Model: {}", label); }

void set_icon(TrayHandles& handles, const shell::Image& image) {
  // A failed icon change leaves the icon as it was.
  (void)handles.tray->set_icon(image);
}

}  // namespace

shell::Image tray_icon(TrayIconKind kind, int frame) {
  const char* theme = std::getenv("QUORVANE_TRAY_THEME");
  const Embedded* set = theme && std::string_view(theme) == "light" ? kDark : kWhite;
  const Embedded& file = set[kind == TrayIconKind::Idle ? 0 : 1 + std::clamp(frame, 0, 3)];
  auto image = shell::decode_png(file.data, file.size);
  if (!image.ok()) {
    std::fputs("embedded tray icon\n", stderr);
    std::abort();
  }
  return std::move(image).value();
}

std::string tray_status_text(bool listening, bool clock_running, std::uint64_t seconds) {
  if (!listening) return "Quorvane: Ready";
  if (!clock_running) return "Quorvane: Listening";
  return fmt::format("Quorvane: Listening, {}:{:02}", seconds / 60, seconds % 60);
}

std::string tray_toggle_text(bool listening, std::string_view shortcut) {
  std::string text = listening ? "Stop dictation" : "Start dictation";
  if (!shortcut.empty()) text += fmt::format("  ({})", shortcut);
  return text;
}

int tray_frame(float level) {
  if (level < 0.12f) return 0;
  if (level < 0.35f) return 1;
  if (level < 0.6f) return 2;
  return 3;
}

core::Result<TrayHandles, std::string> build_tray(const std::string& shortcut,
                                                  const std::string& model_label) {
  TrayHandles handles;
  GtkWidget* open = shell::new_menu_item("open", "Open Quorvane", true);
  handles.status_item = shell::new_menu_item("status", tray_status_text(false, false, 0), false);
  handles.toggle_item = shell::new_menu_item("toggle", tray_toggle_text(false, shortcut), true);
  handles.model_item = shell::new_menu_item("model", model_text(model_label), false);
  GtkWidget* paste = shell::new_menu_item("paste-last", "Paste last dictation", true);
  GtkWidget* copy = shell::new_menu_item("copy-last", "Copy last dictation", true);
  GtkWidget* version = shell::new_menu_item("version", kVersionText, false);
  GtkWidget* check = shell::new_menu_item("check-updates", "Check for updates\u2026", true);
  GtkWidget* quit = shell::new_menu_item("quit", "Quit Quorvane", true);
  handles.menu = shell::new_menu({open, shell::new_menu_separator(), handles.status_item, shell::new_menu_separator(),
                                  handles.toggle_item, handles.model_item, shell::new_menu_separator(), paste, copy,
                                  shell::new_menu_separator(), version, check, quit});
  if (!updates::updates_available()) {
    if (auto removed = shell::menu_remove(handles.menu, check); !removed.ok()) return core::err(removed.error());
  }
  shell::TrayOptions options;
  options.id = "quorvane";
  options.icon = tray_icon(TrayIconKind::Idle, 0);
  options.tooltip = "Quorvane";
  options.menu = handles.menu;
  auto tray = shell::TrayIcon::create(options);
  if (!tray.ok()) return core::err(tray.error());
  handles.tray = std::move(tray).value();
  handles.icon_changed_at = Clock::now();
  handles.frame = 1;
  return handles;
}

void update_tray_status(TrayHandles& handles, bool listening, bool clock_running, std::uint64_t seconds,
                        const std::string& shortcut, const std::string& model_label) {
  shell::set_menu_item_text(handles.status_item, tray_status_text(listening, clock_running, seconds));
  shell::set_menu_item_text(handles.toggle_item, tray_toggle_text(listening, shortcut));
  shell::set_menu_item_text(handles.model_item, model_text(model_label));
  if (handles.last_listening == listening) return;
  handles.frame = 1;
  handles.icon_changed_at = Clock::now();
  set_icon(handles, tray_icon(listening ? TrayIconKind::Listening : TrayIconKind::Idle, 1));
  handles.tray->set_tooltip(listening ? "Quorvane: listening" : "Quorvane");
  handles.last_listening = listening;
}

void update_tray_icon(TrayHandles& handles, float level) {
  int frame = tray_frame(level);
  auto now = Clock::now();
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - handles.icon_changed_at);
  if (!handles.last_listening || frame == handles.frame || since < kFrameInterval) return;
  handles.frame = frame;
  handles.icon_changed_at = now;
  set_icon(handles, tray_icon(TrayIconKind::Listening, frame));
}

void show_restart_item(TrayHandles& handles, const std::string& version) {
  if (handles.restart_shown) return;
  GtkWidget* item = shell::new_menu_item("restart-update", fmt::format("Restart to update to {}", version), true);
  if (shell::menu_insert(handles.menu, item, 0).ok()) handles.restart_shown = true;
}

void set_mcp_item(TrayHandles& handles, mcp::ToolsReach reach) {
  if (handles.mcp_item && handles.mcp_reach != reach) {
    (void)shell::menu_remove(handles.menu, handles.mcp_item);
    handles.mcp_item = nullptr;
  }
  if (reach == mcp::ToolsReach::None || handles.mcp_item) return;
  const char* text =
      reach == mcp::ToolsReach::Here ? "AI tools can use Quorvane" : "AI tools use another running Quorvane";
  GtkWidget* item = shell::new_menu_item("mcp", text, false);
  if (shell::menu_insert(handles.menu, item, 3).ok()) {
    handles.mcp_item = item;
    handles.mcp_reach = reach;
  }
}

void with_tray(const App& app, std::function<void(TrayHandles&)> work) {
  shell::post_main([state = app.state, work = std::move(work)] {
    std::lock_guard lock(state->tray_mutex);
    if (state->tray) work(*state->tray);
  });
}

void refresh_tray(const App& app, std::uint8_t activity) {
  AppState& state = *app.state;
  bool listening = activity == 2 ? controller::is_session_active(state.controller) : activity == 1;
  std::string shortcut = tray_shortcut_label(state);
  std::string model = tray_model_label(state);
  std::optional<std::uint64_t> seconds;
  {
    std::lock_guard lock(state.clock_mutex);
    if (state.listening_since) {
      seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 *state.listening_since)
                    .count();
    }
  }
  std::lock_guard lock(state.tray_mutex);
  if (state.tray) {
    update_tray_status(*state.tray, listening, seconds.has_value(), seconds.value_or(0), shortcut, model);
  }
}

void run_tray_ticker(App app) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool running;
    {
      std::lock_guard lock(app.state->clock_mutex);
      running = app.state->listening_since.has_value();
    }
    if (running) shell::post_main([app] { refresh_tray(app, 2); });
  }
}

void on_menu_event(const App& app, const std::string& id) {
  if (id == "open") {
    dispatch_action(app, Action::Open);
  } else if (id == "toggle") {
    dispatch_action(app, Action::Toggle);
  } else if (id == "paste-last") {
    dispatch_action(app, Action::PasteLast);
  } else if (id == "copy-last") {
    dispatch_action(app, Action::CopyLast);
  } else if (id == "quit") {
    dispatch_action(app, Action::Quit);
  } else if (id == "check-updates") {
    (void)windows::open_settings(app, std::nullopt);
    updates::check_now(app);
  } else if (id == "restart-update") {
    updates::restart_to_update(app);
  }
}

void close_tray(const App& app) {
  auto closing = std::make_shared<std::optional<TrayHandles>>();
  {
    std::lock_guard lock(app.state->tray_mutex);
    closing->swap(app.state->tray);
  }
  // Destroyed on the main thread, after the click that may have led here.
  if (*closing) shell::post_main([closing] { closing->reset(); });
}

}  // namespace lib
