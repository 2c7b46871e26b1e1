#pragma once
// Changes of the settings record run one at a time, in the order they were
// asked. A change takes its place in line where it is asked (the main thread
// for the pages, the request's thread for the control socket) and waits for
// its turn where it is applied, so a quick second change never finishes
// before the first and the last one asked is the one in force and on disk.
#include <cstdint>

namespace commands {

class SettingsTurn {
 public:
  enum class Wait { now, later };

  // Takes the next place in line and, unless told later, waits for its turn.
  explicit SettingsTurn(Wait wait = Wait::now);
  // Leaves the line, turn taken or not; the next place goes on.
  ~SettingsTurn();
  SettingsTurn(const SettingsTurn&) = delete;
  SettingsTurn& operator=(const SettingsTurn&) = delete;

  // Blocks until every earlier place has left the line.
  void wait();

  // Whether the calling thread holds its turn already (a change that
  // applies settings inside its own turn must not queue again behind itself).
  static bool held_here();
  // How many places are in line, the one being served included: a test
  // waits on it to know that a change has queued.
  static std::uint64_t in_line();

 private:
  std::uint64_t place_;
  bool holding_ = false;
};

}  // namespace commands
