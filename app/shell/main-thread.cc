#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/shell/shell.h"

namespace shell {
namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}

void mark_main_thread() { main_thread_id() = std::this_thread::get_id(); }

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id() || g_main_context_is_owner(g_main_context_default());
}

void post_main(std::function<void()> work) {
  // An idle source, not g_main_context_invoke: invoke runs the work on the
  // calling thread when nobody owns the main context at that moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), drop_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool run_on_main(std::function<void()> work, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    work();
    return true;
  }
  // Shared with the posted closure, which may run after the waiter gave up.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool abandoned = false;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  post_main([wait, work = std::move(work)] {
    {
      std::lock_guard lock(wait->mutex);
      if (wait->abandoned) return;
      wait->started = true;
    }
    work();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->done_cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  if (wait->done_cv.wait_for(lock, timeout, [&] { return wait->done; })) return true;
  // Work that has not begun is withdrawn, so a late run never acts for a
  // caller that already reported failure.
  if (!wait->started) wait->abandoned = true;
  return false;
}

void set_clipboard_text(std::string text) {
  post_main([text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  });
}

std::optional<std::string> clipboard_text() {
  return call_on_main(
             [] {
               std::optional<std::string> result;
               gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
               if (text) {
                 result = std::string(text);
                 g_free(text);
               }
               return result;
             },
             std::chrono::seconds(2))
      .value_or(std::nullopt);
}

void restart(const std::string& program, const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // Sockets and files opened without O_CLOEXEC (the control socket, logs)
  // must not outlive this process image.
  (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(program.c_str(), argv.data());
  _exit(1);
}

}  // namespace shell
