#pragma once
// The main thread for the shortcut tests and the benchmark: a thread that
// runs the default main context, as the shell's main loop does.
#include <glib.h>

#include <thread>

#include "app/shell/shell.h"

namespace shortcuts::testing {

class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(g_main_context_default(), FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_acquire(g_main_context_default());
      shell::mark_main_thread();
      g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~MainLoop() {
    shell::post_main([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace shortcuts::testing
