// Window snapshots: asked for on the main thread, waited for on the caller's.
// The page first reports a painted frame, so the picture is never of a page
// that has not drawn yet.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

#include "app/shell/shell.h"
#include "app/windows/windows.h"

namespace windows {
namespace {

constexpr std::chrono::seconds kCaptureLimit{5};

// Resolves after the fonts are in and two frames have gone by: the first
// frame after the call may still be in flight when the second begins.
constexpr const char* kPaintedScript =
    "await document.fonts.ready;"
    "await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));"
    "return true;";

using CaptureResult = core::Result<WindowCapture, std::string>;

// The pill keeps the texts AI tools already know.
std::string missing_text(const std::string& label) {
  if (label == "overlay") return "the pill window does not exist";
  return fmt::format("the {} window does not exist", label);
}

std::string late_text(const std::string& label) {
  if (label == "overlay") return "the pill did not render in time";
  return fmt::format("the {} window did not render in time", label);
}

// One answer, given once; a late one finds nobody waiting and is dropped.
struct Answer {
  std::mutex mutex;
  std::condition_variable given_cv;
  std::optional<CaptureResult> result;

  void give(CaptureResult value) {
    std::lock_guard lock(mutex);
    if (result) return;
    result = std::move(value);
    given_cv.notify_all();
  }
};

struct Pending {
  std::shared_ptr<Answer> answer;
  WindowCapture capture;
  bool waited_for_load = false;
};

void give_error(Pending& pending, GError* error, const char* fallback) {
  pending.answer->give(core::err(std::string(error ? error->message : fallback)));
  g_clear_error(&error);
}

cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer pending_ptr) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(pending_ptr));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    give_error(*pending, error, "no snapshot");
    return;
  }
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    cairo_surface_destroy(surface);
    pending->answer->give(core::err(std::string("not an image surface")));
    return;
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, &append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    pending->answer->give(core::err(std::string(cairo_status_to_string(status))));
    return;
  }
  pending->capture.png = std::move(png);
  pending->answer->give(std::move(pending->capture));
}

void on_painted(GObject* view, GAsyncResult* result, gpointer pending_ptr);

void ask_painted(WebKitWebView* view, Pending* pending) {
  webkit_web_view_call_async_javascript_function(view, kPaintedScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 &on_painted, pending);
}

// Holds the capture while the page loads; freed with the signal handler, so a
// window destroyed meanwhile takes it along (the caller then stops waiting at
// its limit).
struct LoadWait {
  std::unique_ptr<Pending> pending;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer wait_ptr) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  Pending* pending = static_cast<LoadWait*>(wait_ptr)->pending.release();
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load_changed), wait_ptr);
  ask_painted(view, pending);
}

// A page still loading drops calls made into the document it replaces, so
// the question waits for the load to finish, once.
void ask_painted_when_loaded(WebKitWebView* view, Pending* pending) {
  if (!webkit_web_view_is_loading(view) || pending->waited_for_load) {
    ask_painted(view, pending);
    return;
  }
  pending->waited_for_load = true;
  auto* wait = new LoadWait{std::unique_ptr<Pending>(pending)};
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(&on_load_changed), wait,
      [](gpointer wait_ptr, GClosure*) { delete static_cast<LoadWait*>(wait_ptr); }, GConnectFlags{});
}

void on_painted(GObject* view, GAsyncResult* result, gpointer pending_ptr) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto* pending = static_cast<Pending*>(pending_ptr);
  if (!value) {
    // The load that replaced the page began after the question was sent.
    if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) && !pending->waited_for_load) {
      g_clear_error(&error);
      ask_painted_when_loaded(WEBKIT_WEB_VIEW(view), pending);
      return;
    }
    std::unique_ptr<Pending> owned(pending);
    give_error(*owned, error, "the page did not answer");
    return;
  }
  g_object_unref(value);
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, &on_snapshot, pending_ptr);
}

// On the main thread: the geometry, then, when the window shows, the painted
// report and the snapshot.
void start_capture(const std::string& label, const std::shared_ptr<Answer>& answer) {
  shell::Shell* shell = shell::Shell::instance();
  GtkWindow* window = shell ? shell->window(label) : nullptr;
  WebKitWebView* view = shell ? shell->web_view(label) : nullptr;
  if (!window || !view) {
    answer->give(core::err(missing_text(label)));
    return;
  }
  WindowCapture capture;
  capture.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  GdkRectangle frame{};
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  capture.x = frame.x * scale;
  capture.y = frame.y * scale;
  capture.width = static_cast<std::uint32_t>(std::max(frame.width, 0) * scale);
  capture.height = static_cast<std::uint32_t>(std::max(frame.height, 0) * scale);
  if (!capture.visible) {
    answer->give(std::move(capture));
    return;
  }
  ask_painted_when_loaded(view, new Pending{answer, std::move(capture)});
}

}  // namespace

CaptureResult capture_window(const lib::App&, const std::string& label) {
  if (!shell::Shell::instance()) return core::err(missing_text(label));
  auto answer = std::make_shared<Answer>();
  shell::post_main([label, answer] { start_capture(label, answer); });
  std::unique_lock lock(answer->mutex);
  if (!answer->given_cv.wait_for(lock, kCaptureLimit, [&] { return answer->result.has_value(); })) {
    // Whatever comes later is dropped.
    answer->result = core::err(late_text(label));
  }
  return *answer->result;
}

CaptureResult capture_pill(const lib::App& app) { return capture_window(app, "overlay"); }

}  // namespace windows
