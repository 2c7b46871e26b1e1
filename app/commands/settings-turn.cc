#include "app/commands/settings-turn.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace commands {
namespace {

struct Line {
  std::mutex mutex;
  std::condition_variable moved;
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
  // Places that left before their turn came.
  std::set<std::uint64_t> gone;
  // The thread that waited for the turn being served, once it has it.
  std::thread::id holder;
};

Line& line() {
  static Line* shared = new Line();  // task threads may outlive static destructors
  return *shared;
}

}  // namespace

SettingsTurn::SettingsTurn(Wait wait) {
  {
    std::lock_guard lock(line().mutex);
    place_ = line().next++;
  }
  if (wait == Wait::now) this->wait();
}

void SettingsTurn::wait() {
  std::unique_lock lock(line().mutex);
  line().moved.wait(lock, [&] { return line().serving == place_; });
  line().holder = std::this_thread::get_id();
  holding_ = true;
}

SettingsTurn::~SettingsTurn() {
  std::lock_guard lock(line().mutex);
  Line& l = line();
  if (holding_) l.holder = {};
  l.gone.insert(place_);
  while (l.gone.erase(l.serving) > 0) ++l.serving;
  l.moved.notify_all();
}

bool SettingsTurn::held_here() {
  std::lock_guard lock(line().mutex);
  return line().holder == std::this_thread::get_id();
}

std::uint64_t SettingsTurn::in_line() {
  std::lock_guard lock(line().mutex);
  const Line& l = line();
  return l.next - l.serving - static_cast<std::uint64_t>(l.gone.size());
}

}  // namespace commands
