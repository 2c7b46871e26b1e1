#pragma once
// The program's windows: the overlay pill (created hidden at set-up, shown
// and hidden as the dictation asks, sized by the page zoom, placed on the
// monitor under the pointer when shown and again only when the position
// setting changes while it shows, and shaped to the pill's outline where no
// compositing manager draws its see-through edges, showing nothing before the
// page has placed the pill) and the settings,
// onboarding and "Write like me" windows. Everything here runs on the main thread unless noted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/app-state.h"
#include "app/settings/settings.h"
#include "core/result.h"

typedef struct _GtkWindow GtkWindow;

namespace windows {

inline constexpr std::string_view kLogTarget = "quorvane_lib::windows";

using WindowResult = core::Result<GtkWindow*, std::string>;

WindowResult create_overlay(const lib::App& app);
void show_overlay(const lib::App& app);
// Hides the pill 220 ms later unless it is shown again meanwhile.
void schedule_overlay_hide(const lib::App& app);
void position_overlay(const lib::App& app, GtkWindow* window);
// Any thread.
double page_zoom();
void apply_overlay_viewport(const lib::App& app, double width);
void set_overlay_input_shape(const lib::App& app, double x, double y, double width, double height);

// A snapshot of a window: its outer position and size in physical pixels,
// and while it is shown a PNG of its web view's visible region with a
// transparent background, taken once the page has painted a frame.
struct WindowCapture {
  std::optional<std::string> png;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool visible = false;
};
// The pill's, for AI tools.
using PillCapture = WindowCapture;
// Any thread but the main one, which takes the snapshot; waits at most 5 s.
core::Result<WindowCapture, std::string> capture_window(const lib::App& app, const std::string& label);
// capture_window of "overlay".
core::Result<PillCapture, std::string> capture_pill(const lib::App& app);

// Where the pill goes on a monitor's work area (physical pixels).
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};
struct Placement {
  std::int32_t x = 0, y = 0, width = 0, height = 0;

  bool operator==(const Placement&) const = default;
};
Placement overlay_placement(settings::OverlayPosition position, double zoom, double scale, const WorkArea& area);
// The input-shape rectangle (window pixels) of the pill's page rectangle.
Placement input_rectangle(double x, double y, double width, double height, double zoom);
// A box with rounded corners as rows one pixel high, top to bottom: the
// window's shape where no compositing manager draws the pill's edges.
std::vector<Placement> rounded_rows(const Placement& box, double radius);
// The size a wizard window grows to when its page reports a viewport width;
// none when it stays as it is.
std::optional<std::pair<int, int>> grown_wizard_size(int width, int height, double viewport_width);
// Truncated toward zero and clamped to 32 bits; NaN gives 0.
std::int32_t to_i32(double value);
// The zoom a reported viewport width asks for; none when it changes nothing.
std::optional<double> zoom_for_viewport(double current, double width);

// An existing window of the label is brought to the front; otherwise a new
// one is built (visible, focused, centred).
WindowResult open_window(const lib::App& app, const std::string& label, const std::string& title, double width,
                         double height, double min_width, double min_height, const std::string& init_script);
WindowResult open_settings(const lib::App& app, const std::optional<std::string>& page);
void apply_onboarding_viewport(const lib::App& app, const std::string& label, double width);
void close_write_like_me_window(const lib::App& app);
void close_window(const std::string& label);

}  // namespace windows
