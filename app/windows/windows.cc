/*
 * Keeps the pill's window in step with its page and the desktop, and opens, grows and closes the
 * other windows. The page reports its viewport width and the pill's rectangle; from these come a
 * shared zoom, the window's size and place, and the areas that take clicks or show at all. The
 * arithmetic sits in functions that touch no window, and the GTK code around them looks windows up
 * by label at each use instead of keeping pointers. Delayed work sleeps on a thread of its own and
 * is then posted to the main thread, where it has to check again that its window is still there.
 */
#include "app/windows/windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "app/shell/shell.h"
#include "core/log.h"
#include "core/thread.h"

namespace windows {
namespace {

// The pill window's size at zoom 1, in page pixels. The width is also the viewport width that
// zoom_for_viewport measures the page against.
constexpr double kPillWidth = 480;
constexpr double kPillHeight = 100;
// The pill's corner radius in page pixels, as its style sheet draws it.
constexpr double kPillCornerRadius = 18;

// Guards g_zoom, which page_zoom hands to any thread.
std::mutex g_zoom_mutex;
double g_zoom = 1.0;
// Counts shows and requested hides. A pending hide remembers its number and gives up when the
// count has moved on.
std::atomic<std::uint64_t> g_overlay_generation{0};
// Where the pill was last put, physical pixels, and for which position
// setting; main thread only.
std::optional<Placement> g_placed;
// Empty until the first move, so it equals no setting before then.
std::optional<settings::OverlayPosition> g_placed_position;
// The pill's rectangle as the page last reported it, page pixels; main
// thread only.
std::optional<std::array<double, 4>> g_pill_rectangle;

// Null without a shell, so callers have to test the result before using it.
GtkWindow* find(std::string_view label) {
  shell::Shell* shell = shell::Shell::instance();
  return shell ? shell->window(label) : nullptr;
}

// Starts a short timer thread that posts `work` to the main thread; without
// a thread the work is posted at once.
void after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Shared between the thread and this function, so that the work is still at hand here when the
  // thread could not be started. Just one of the two moves it out: the thread after a start, the
  // code below after a failure.
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  auto started = core::thread::detach("", [delay, shared] {
    std::this_thread::sleep_for(delay);
    shell::post_main(std::move(*shared));
  });
  if (started.ok()) return;
  core::log::error(kLogTarget, "failed to spawn thread: {}", started.error());
  shell::post_main(std::move(*shared));
}

// The App is copied into the delayed work, which then does not depend on the signal's own copy.
// The window is looked up after the half second, since it may have closed meanwhile. A hidden pill
// is left alone because show_overlay places it before it shows.
void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer app_ptr) {
  lib::App app = *static_cast<lib::App*>(app_ptr);
  after(std::chrono::milliseconds(500), [app] {
    GtkWindow* window = find("overlay");
    if (!window) return;
    core::log::info(kLogTarget, "overlay: monitors changed");
    if (gtk_widget_get_visible(GTK_WIDGET(window))) position_overlay(app, window);
  });
}

// Tries the monitor under the pointer, then the primary one, then the one the window is on. The
// last needs a realized window; null means that none was found and the pill stays where it is.
GdkMonitor* overlay_monitor(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    return gdk_display_get_monitor_at_window(display, gdk_window);
  }
  return nullptr;
}

// Works in GDK's logical pixels throughout, so no scale factor comes in, unlike in overlay_place.
// The first monitor stands in where the desktop names no primary one.
void center(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// The pill's place on the monitor under the pointer, and what the log says of it.
struct OverlayPlace {
  Placement placement;
  settings::OverlayPosition position;
  std::string monitor;
  WorkArea area;
  // Kept with the placement so that move_overlay divides by the same factor that overlay_place
  // multiplied by.
  int scale = 1;
};

std::optional<OverlayPlace> overlay_place(const lib::App& app, GtkWindow* window) {
  GdkMonitor* monitor = overlay_monitor(window);
  if (!monitor) return std::nullopt;
  // GDK gives the work area in logical pixels and overlay_placement wants physical ones: 1920 x
  // 1040 at scale 2 becomes 3840 x 2080.
  double zoom = page_zoom();
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle logical;
  gdk_monitor_get_workarea(monitor, &logical);
  WorkArea area{logical.x * scale, logical.y * scale, logical.width * scale, logical.height * scale};
  // Used as it stands when the App carries no state to read the setting from.
  settings::OverlayPosition position = settings::OverlayPosition::TopCenter;
  if (app.state) position = app.state->settings_copy().overlay_position;
  const char* name = gdk_monitor_get_model(monitor);
  return OverlayPlace{overlay_placement(position, zoom, scale, area), position, name ? name : "(unnamed)", area,
                      scale};
}

void move_overlay(GtkWindow* window, const OverlayPlace& place) {
  const Placement& placement = place.placement;
  core::log::info(kLogTarget, "overlay: at {},{} on monitor {} (work area {}x{} at {},{}, scale {})", placement.x,
                  placement.y, place.monitor, place.area.width, place.area.height, place.area.x, place.area.y,
                  place.scale);
  // Recorded at each move, so that show_overlay can tell whether the position setting has changed
  // since.
  g_placed = placement;
  g_placed_position = place.position;
  // GTK places windows in logical pixels.
  gtk_window_move(window, placement.x / place.scale, placement.y / place.scale);
}

// Without a compositing manager nothing shows through the window's
// transparent pixels, so the window itself takes the pill's outline; with
// one, the window keeps its full rectangle.
void apply_bounding_shape(GtkWindow* window) {
  // A window that is not realized has nothing to shape; create_overlay realizes the pill's before
  // it calls this.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)))) {
    // A null region takes away a shape set earlier, which matters when a compositing manager
    // starts while the program runs.
    gdk_window_shape_combine_region(gdk_window, nullptr, 0, 0);
    return;
  }
  // Until the page says where the pill is, none of the window shows: shown
  // before its page has drawn, it is black. The page lays out and reports
  // all the same, since the window is mapped.
  cairo_region_t* region = cairo_region_create();
  if (g_pill_rectangle) {
    // The rectangle is stored in page pixels and scaled here, so a later zoom needs no new report
    // from the page. The radius is scaled too: 18 becomes 36 at zoom 2.
    double zoom = page_zoom();
    auto [x, y, width, height] = *g_pill_rectangle;
    for (const Placement& row : rounded_rows(input_rectangle(x, y, width, height, zoom), kPillCornerRadius * zoom)) {
      cairo_rectangle_int_t rectangle{row.x, row.y, row.width, row.height};
      cairo_region_union_rectangle(region, &rectangle);
    }
  }
  gdk_window_shape_combine_region(gdk_window, region, 0, 0);
  cairo_region_destroy(region);
}

// Takes no user data and finds the window by label, so a signal that comes without a pill window
// does nothing.
void on_composited_changed(GdkScreen*, gpointer) {
  if (GtkWindow* window = find("overlay")) apply_bounding_shape(window);
}

}  // namespace

std::int32_t to_i32(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it as for values out of range.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// Pill and margins are scaled to physical pixels before they are placed. For the top right at zoom
// 1 and scale 2 on 3840 x 2080, the width is 960 and the right margin (24 - 20) x 2 = 8, so x is
// 3840 - 960 - 8 = 2872; y is (24 - 16) x 2 = 16.
Placement overlay_placement(settings::OverlayPosition position, double zoom, double scale, const WorkArea& area) {
  std::int32_t width = to_i32(kPillWidth * zoom * scale);
  std::int32_t height = to_i32(kPillHeight * zoom * scale);
  std::int32_t right_margin = to_i32((24 - 20 * zoom) * scale);
  std::int32_t vertical_margin = to_i32((24 - 16 * zoom) * scale);
  // Relies on the order of the enumerators: 0 and 1 are centred, 0 and 2 are at the top.
  // Reordering them would move the pill.
  int index = static_cast<int>(position);
  bool top = index == 0 || index == 2;
  bool centred = index < 2;
  Placement placement{0, 0, width, height};
  // A negative margin pushes the window past the edge: at zoom 2 on a 1920 wide area the margin is
  // -16 and x is 976, so the 960 wide window ends at 1936.
  placement.x = centred ? area.x + (area.width - width) / 2 : area.x + area.width - width - right_margin;
  placement.y = top ? area.y + vertical_margin : area.y + area.height - height - vertical_margin;
  return placement;
}

std::optional<double> zoom_for_viewport(double current, double width) {
  // Written as a negation so that NaN is turned away along with widths below 1.
  if (!(width >= 1)) return std::nullopt;
  // The window is kPillWidth x current wide, and that over the width the page sees is the page's
  // zoom. From 1.25 and 400 it is 600 / 400 = 1.5; once the window is 720 wide the page reports
  // 480 and the answer is none, so the exchange ends.
  double zoom = std::clamp(kPillWidth * current / width, 0.5, 4.0);
  if (std::abs(zoom - current) < 0.01) return std::nullopt;
  return zoom;
}

// The extra pixel makes up for rounding the origin down. A pill from 10.9 to 110.9 starts at 10,
// and a width of 100 would end at 110, short of its edge; 101 reaches 111.
Placement input_rectangle(double x, double y, double width, double height, double zoom) {
  return {to_i32(std::floor(x * zoom)), to_i32(std::floor(y * zoom)), to_i32(std::ceil(width * zoom) + 1),
          to_i32(std::ceil(height * zoom) + 1)};
}

std::vector<Placement> rounded_rows(const Placement& box, double radius) {
  // A radius over half the shorter side would make opposite corners overlap. A box of 100 x 20
  // with radius 50 is cut with 10.
  radius = std::clamp(radius, 0.0, std::min(box.width, box.height) / 2.0);
  std::vector<Placement> rows;
  for (std::int32_t row = 0; row < box.height; ++row) {
    // Distance of the row's middle from the corners' centres, vertically.
    double from_centre = std::max({radius - (row + 0.5), (row + 0.5) - (box.height - radius), 0.0});
    // The circle's equation at the row's middle. For radius 18 the first row is 17.5 from the
    // centre, so the inset is 18 - sqrt(324 - 306.25), about 13.8; 14 pixels go on each side and a
    // 381 wide box keeps 353. The inner max keeps rounding errors from giving the root a negative
    // number.
    double inset = from_centre > 0 ? radius - std::sqrt(std::max(radius * radius - from_centre * from_centre, 0.0)) : 0;
    std::int32_t cut = static_cast<std::int32_t>(std::lround(inset));
    // A row whose two cuts meet is left out, so there can be fewer rows than the box is high.
    if (box.width - 2 * cut > 0) rows.push_back({box.x + cut, box.y + row, box.width - 2 * cut, 1});
  }
  return rows;
}

std::optional<std::pair<int, int>> grown_wizard_size(int width, int height, double viewport_width) {
  // The viewport counts as at least 1, which avoids a division by zero. A NaN viewport makes the
  // zoom NaN, which the negated test below turns into none.
  double zoom = width / std::max(viewport_width, 1.0);
  // The window grows when either side falls more than a pixel short of the zoomed base. At 576 x
  // 864 and zoom 1.2 neither does, so repeated reports do not grow it again.
  if (!(zoom > 1.01) || !(width < 480 * zoom - 1 || height < 720 * zoom - 1)) return std::nullopt;
  // Rounded, not truncated: 720 x 1.4 is 1007.99... in floating point.
  return std::pair{std::max(static_cast<int>(std::lround(480 * zoom)), width),
                   std::max(static_cast<int>(std::lround(720 * zoom)), height)};
}

double page_zoom() {
  std::lock_guard lock(g_zoom_mutex);
  return g_zoom;
}

// The window is built hidden and realized at once; show_overlay sizes and places it before it is
// seen. The hints ask the window manager to keep it above others, out of the taskbar and pager,
// and without keyboard focus even when it appears.
WindowResult create_overlay(const lib::App& app) {
  shell::Shell* shell = shell::Shell::instance();
  if (!shell) return core::err(std::string("no window shell"));
  shell::WindowOptions options;
  options.label = "overlay";
  options.title = "Quorvane";
  options.width = static_cast<int>(kPillWidth);
  options.height = static_cast<int>(kPillHeight);
  options.visible = false;
  options.transparent = true;
  options.decorated = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.accept_focus = false;
  options.sticky = true;
  // The level ring's transitions redraw the pill ~36 times a second while a
  // dictation runs; painting the small pill on the CPU costs less than
  // compositing each frame through GL, which without a GPU runs on the CPU
  // as well, and looks the same.
  options.software_rendering = true;
  auto built = shell->open_window(options);
  if (!built.ok()) return built;
  GtkWindow* window = built.value();
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_widget_set_can_focus(GTK_WIDGET(window), FALSE);
  // Realized now, so the shapes can be set before the first show.
  gtk_widget_realize(GTK_WIDGET(window));
  apply_bounding_shape(window);
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed",
                   G_CALLBACK(&on_composited_changed), nullptr);
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (const char* signal : {"monitor-added", "monitor-removed"}) {
      // Each of the two connections owns its copy of the App, which GLib deletes through the
      // callback below when the connection ends.
      g_signal_connect_data(display, signal, G_CALLBACK(&on_monitors_changed), new lib::App(app),
                            [](gpointer data, GClosure*) { delete static_cast<lib::App*>(data); },
                            static_cast<GConnectFlags>(0));
    }
  }
  return window;
}

void show_overlay(const lib::App& app) {
  // Counted before anything else, so that a pending hide is called off even when the pill is
  // already visible and nothing more happens here.
  ++g_overlay_generation;
  GtkWindow* window = find("overlay");
  if (!window) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window))) {
    // A position chosen while the pill shows: the window goes there, not
    // only the pill inside it. Not resized, and otherwise left where it is,
    // also when the pointer has gone to another monitor meanwhile.
    if (!app.state || app.state->settings_copy().overlay_position == g_placed_position) return;
    if (auto placed = overlay_place(app, window)) move_overlay(window, *placed);
    return;
  }
  double zoom = page_zoom();
  // In logical pixels, without the scale factor that overlay_placement applies. The zoom may have
  // changed since the last show.
  gtk_window_resize(window, to_i32(kPillWidth * zoom), to_i32(kPillHeight * zoom));
  if (core::log::enabled(core::log::Level::Debug, kLogTarget)) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    core::log::debug(kLogTarget, "overlay size {}x{}", width * scale, height * scale);
  }
  // Placed before it is shown, so that it does not appear at its former place first.
  position_overlay(app, window);
  gtk_widget_show(GTK_WIDGET(window));
}

void schedule_overlay_hide(const lib::App&) {
  // If this makes the count 5 and a show makes it 6, the timer finds 6 and leaves the pill alone.
  // A second hide replaces the first in the same way, so the 220 ms run from the latest request.
  std::uint64_t generation = ++g_overlay_generation;
  after(std::chrono::milliseconds(220), [generation] {
    if (g_overlay_generation != generation) return;
    if (GtkWindow* window = find("overlay")) gtk_widget_hide(GTK_WIDGET(window));
  });
}

void position_overlay(const lib::App& app, GtkWindow* window) {
  if (auto placed = overlay_place(app, window)) move_overlay(window, *placed);
}

void apply_overlay_viewport(const lib::App& app, double width) {
  double zoom;
  {
    // The lock ends with this block, since position_overlay and apply_bounding_shape below call
    // page_zoom, which takes the same mutex; holding it across them would deadlock.
    std::lock_guard lock(g_zoom_mutex);
    auto changed = zoom_for_viewport(g_zoom, width);
    if (!changed) return;
    g_zoom = zoom = *changed;
  }
  core::log::info(kLogTarget, "overlay: page zoom {:.2f}, resizing the window to match", zoom);
  if (GtkWindow* window = find("overlay")) {
    // Size, place and outline all depend on the zoom, so all three are renewed, also while the
    // pill is hidden.
    gtk_window_resize(window, to_i32(kPillWidth * zoom), to_i32(kPillHeight * zoom));
    position_overlay(app, window);
    apply_bounding_shape(window);
  }
}

void set_overlay_input_shape(const lib::App&, double x, double y, double width, double height) {
  GtkWindow* window = find("overlay");
  GdkWindow* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  // Leaves g_pill_rectangle as it was, too.
  if (!gdk_window) return;
  Placement shape = input_rectangle(x, y, width, height, page_zoom());
  cairo_rectangle_int_t rectangle{shape.x, shape.y, shape.width, shape.height};
  cairo_region_t* region = cairo_region_create_rectangle(&rectangle);
  // Pointer input outside this rectangle goes to whatever lies beneath the window, though the
  // window itself reaches further.
  gdk_window_input_shape_combine_region(gdk_window, region, 0, 0);
  cairo_region_destroy(region);
  // Stored before the next call, which reads it to cut the outline.
  g_pill_rectangle = std::array{x, y, width, height};
  apply_bounding_shape(window);
}

WindowResult open_window(const lib::App&, const std::string& label, const std::string& title, double width,
                         double height, double min_width, double min_height, const std::string& init_script) {
  shell::Shell* shell = shell::Shell::instance();
  if (!shell) return core::err(std::string("no window shell"));
  // An existing window keeps its title, size and page; the other arguments, the script among them,
  // are not applied to it.
  if (GtkWindow* existing = shell->window(label)) {
    gtk_window_deiconify(existing);
    gtk_widget_show(GTK_WIDGET(existing));
    gtk_window_present(existing);
    return existing;
  }
  shell::WindowOptions options;
  options.label = label;
  options.title = title;
  options.width = to_i32(width);
  options.height = to_i32(height);
  options.min_size = std::pair{static_cast<int>(to_i32(min_width)), static_cast<int>(to_i32(min_height))};
  options.centered = true;
  options.init_script = init_script;
  // Painted on the CPU, as the pill is: setting up GL at the window's first
  // show held its first frame back for seconds, longer than the page took.
  options.software_rendering = true;
  return shell->open_window(options);
}

// The page to show travels in one of two ways: a new window finds it in a global set by its
// initial script, an existing one gets it as an event. Dumping it as JSON quotes and escapes it,
// so that it stands as a string in both scripts.
WindowResult open_settings(const lib::App& app, const std::optional<std::string>& page) {
  std::string encoded = page ? nlohmann::json(*page).dump() : std::string();
  std::string script = page ? "window.__quorvanePage = " + encoded + ";" : std::string();
  // Has to be asked before open_window, after which the window is there in either case.
  bool existed = find("settings") != nullptr;
  auto window = open_window(app, "settings", "Quorvane", 960, 680, 520, 440, script);
  if (!window.ok()) return window;
  if (existed && page) {
    if (WebKitWebView* view = shell::Shell::instance()->web_view("settings")) {
      std::string event = "window.dispatchEvent(new CustomEvent('quorvane-page', { detail: " + encoded + " }))";
      webkit_web_view_evaluate_javascript(view, event.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return window;
}

void apply_onboarding_viewport(const lib::App&, const std::string& label, double width) {
  GtkWindow* window = find(label);
  if (!window) return;
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  // None covers an unzoomed page as well as a window already large enough, so neither moves the
  // window back to the centre.
  auto grown = grown_wizard_size(w, h, width);
  if (!grown) return;
  core::log::info(kLogTarget, "onboarding: page zoom {:.2f}, growing the window", w / std::max(width, 1.0));
  gtk_window_resize(window, grown->first, grown->second);
  center(window);
}

void close_window(const std::string& label) {
  if (shell::Shell* shell = shell::Shell::instance()) shell->close_window(label);
}

void close_write_like_me_window(const lib::App&) {
  if (!find("write-like-me")) return;
  // The close is posted and finds the window by its label again, so no pointer is held that could
  // be stale by the time it runs.
  shell::post_main([] { close_window("write-like-me"); });
}

}  // namespace windows
