/* The floors for the program's web views.
 * floor-webview: start-up, a bare GTK window with one WebKit view. It writes
 *   "ready" once the window is shown and its page asked for (where the program
 *   logs "ready"), then "loaded" when the page has loaded, and exits.
 * floor-webview bars SECONDS [never]: a dictation's pill at its least, a
 *   transparent 480 x 100 window whose view animates seven bars at 30 Hz with
 *   80 ms height transitions, as the pill's level ring does; "never" paints
 *   without GL, as the pill does. Writes "loaded", exits SECONDS after it:
 *   a loaded machine may take seconds to load the page, and the figures are
 *   taken from then on.
 * floor-webview first-draw WIDTH HEIGHT: the least a window of the program
 *   costs until its first picture, a titled WIDTH x HEIGHT window ("floor")
 *   shown at once, whose view draws a page of a side column, a heading, a
 *   line of text and a button from inline HTML. Runs until it is killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kBars =
    "<!doctype html><html><head><style>"
    "html,body{margin:0;background:transparent}"
    "#ring{position:absolute;left:62px;top:12px;width:356px;height:36px;border-radius:18px;background:#1c1c1e;"
    "display:flex;align-items:center;gap:2px;padding-left:12px;box-sizing:border-box}"
    "#ring i{display:block;width:3px;border-radius:2px;background:#fff;height:2px;transition:height 80ms linear}"
    "</style></head><body><div id=\"ring\"><i></i><i></i><i></i><i></i><i></i><i></i><i></i></div><script>"
    "const bars=[...document.querySelectorAll('#ring i')];let levels=[0,0,0,0,0,0,0],t=0;"
    "setInterval(()=>{levels=[...levels.slice(1),0.5+0.5*Math.sin(t++/3)];"
    "bars.forEach((b,i)=>{b.style.height=(2+14*levels[i])+'px';});},33);"
    "</script></body></html>";

static const char* kFrame =
    "<!doctype html><html><head><style>"
    "html,body{margin:0;height:100%;background:#fafafa;color:#1c1c1e;font:15px/22px sans-serif}"
    "body{display:flex}nav{width:30%;background:#e0e0e4}main{flex:1;padding:32px}"
    "h1{font:600 20px/26px sans-serif;margin:0 0 8px}"
    "button{margin-top:16px;padding:8px 16px;border:0;border-radius:8px;background:#2a6df4;color:#fff;font:inherit}"
    "</style></head><body><nav></nav><main><h1>A first picture</h1><p>A page the view draws as soon as it can.</p>"
    "<button>Continue</button></main></body></html>";

static gboolean on_time_up(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* seconds_ptr: how long the bars run once loaded; NULL quits at once. */
static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer seconds_ptr) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
  if (seconds_ptr) {
    g_timeout_add_seconds(*(const guint*)seconds_ptr, on_time_up, NULL);
  } else {
    gtk_main_quit();
  }
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 69;
  int bars = argc >= 3 && strcmp(argv[1], "bars") == 0;
  int first_draw = argc >= 4 && strcmp(argv[1], "first-draw") == 0;
  static guint seconds;
  if (bars) seconds = (guint)atoi(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  if (!first_draw) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), bars ? &seconds : NULL);
  if (first_draw) {
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  } else if (bars) {
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 100);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    if (argc >= 4 && strcmp(argv[3], "never") == 0) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
  } else {
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 100);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  const char* page = first_draw ? kFrame : bars ? kBars : "<!doctype html><html><body>floor</body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
  gtk_widget_show_all(window);
  fputs("ready\n", stdout);
  fflush(stdout);
  gtk_main();
  return 0;
}
