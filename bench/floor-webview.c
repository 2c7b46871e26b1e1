/* The floor for start-up: a bare GTK window with one WebKit view. It writes
 * "ready" once the window is shown and its page asked for (where the program
 * logs "ready"), then "loaded" when the page has loaded, and exits.
 * usage: floor-webview */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 69;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 100);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body>floor</body></html>", NULL);
  gtk_widget_show_all(window);
  fputs("ready\n", stdout);
  fflush(stdout);
  gtk_main();
  return 0;
}
