#pragma once
// The process that puts the keyboard's repeat rate back once the program has
// ended: the launcher started again with kRepeatWatchWord, before any toolkit
// is loaded, so it shares none of the program's memory. It needs libc alone.
//
// The program gives it two sockets: kCommandsFd, whose other end only the
// program holds, and kXConnectionFd, a synced connection to the X server of
// its own. On kCommandsFd the program first sends kRepeatWatchGreeting, then
// messages of one byte of length and an X request (length 0: none); the
// watcher keeps the last one and sends it when that socket ends or when it is
// asked to end (SIGTERM, SIGINT, SIGHUP). The process started by the program
// leaves the watcher running in a session of its own, writes its pid (a
// pid_t in this machine's byte order) on kCommandsFd and exits with 0.
#include <cstddef>
#include <string_view>

namespace shortcuts {

inline constexpr std::string_view kRepeatWatchWord = "--repeat-watch";
inline constexpr int kCommandsFd = 3;
inline constexpr int kXConnectionFd = 4;
inline constexpr std::string_view kRepeatWatchGreeting = "quorvane repeat watch 1\n";
inline constexpr std::size_t kMaxRepeatRequest = 255;

// Run by the launcher for kRepeatWatchWord; returns its exit status.
int run_repeat_watcher();

}  // namespace shortcuts
