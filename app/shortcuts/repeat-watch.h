#pragma once
// The keyboard's repeat settings, changed for a held shortcut, always put
// back. The X server keeps settings for every client and keeps them after we
// are gone, so a small process of its own (repeat-watcher.h) holds an X
// connection and the request that puts them back: it sends that request once
// this process ends in any way (kill -9 included), which it learns from the
// end of a socket that only we hold, unless we put the settings back first.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace shortcuts {

class RepeatWatch {
 public:
  // `program`: the launcher, run with the watcher's word. `x_connection`:
  // the socket of a synced connection to the X server, which the watcher
  // takes over: this process must never use it again.
  static core::Result<std::unique_ptr<RepeatWatch>, std::string> start(const std::filesystem::path& program,
                                                                       int x_connection);
  // The watcher sends what it holds, and ends.
  ~RepeatWatch();
  RepeatWatch(const RepeatWatch&) = delete;
  RepeatWatch& operator=(const RepeatWatch&) = delete;

  // The X request (whole, in this machine's byte order, at most 255 bytes)
  // that puts the settings back; it replaces the one held before. False
  // when the watcher is gone.
  bool hold(std::span<const std::uint8_t> request);
  // The settings are back: nothing to send.
  bool drop();
  // Our end of the watcher's socket: readable once the watcher is gone.
  int connection() const { return commands_; }
  pid_t pid() const { return pid_; }

 private:
  RepeatWatch(int commands, pid_t pid) : commands_(commands), pid_(pid) {}
  bool send(std::span<const std::uint8_t> message);

  int commands_;
  pid_t pid_;
};

}  // namespace shortcuts
