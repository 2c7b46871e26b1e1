#pragma once
// Helpers for the engine, voice and model tests: a models directory built from
// the generated test models, a loader that tests can hold back, a thread-safe
// log capture and an event collector.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>
#include <set>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "app/controller/fakes.h"
#include "app/engine/engine.h"
#include "core/asr.h"
#include "core/log.h"
#include "tests/support/test-support.h"

namespace engine_testing {

namespace fs = std::filesystem;

inline constexpr const char* kV2 = "parakeet-tdt-0.6b-v2-int8";
inline constexpr const char* kV3 = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kVad = "silero-vad";
inline constexpr const char* kSpeaker = "speaker-campplus-zh-en";

using controller::fakes::eventually;
using controller::fakes::stays;

// A models directory holding links to the generated models. The v3 model is
// the v2 model with "world" heard as "earth", so a switch shows in the text.
class ModelsDir {
 public:
  ModelsDir(std::initializer_list<const char*> ids = {kV2, kVad}) {
    for (const char* id : ids) add(id);
  }
  void add(std::string_view id) {
    const fs::path generated = testing_support::test_models_dir();
    if (id == kV3) {
      const fs::path dir = path() / kV3;
      fs::create_directories(dir);
      for (const auto& file : fs::directory_iterator(generated / kV2)) {
        if (file.path().filename() != "tokens.txt") fs::create_symlink(file.path(), dir / file.path().filename());
      }
      std::string tokens = testing_support::read_file(generated / kV2 / "tokens.txt");
      const std::string world = "\xe2\x96\x81world ";
      tokens.replace(tokens.find(world), world.size(), "\xe2\x96\x81" "earth ");
      testing_support::write_file(dir / "tokens.txt", tokens);
      return;
    }
    fs::create_directory_symlink(generated / std::string(id), path() / std::string(id));
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
};

// core::asr::load_model, except that loads of held ids wait until released.
class GatedLoader {
 public:
  void hold(std::string id) {
    std::lock_guard lock(mutex_);
    held_.insert(std::move(id));
  }
  void release(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(id);
    }
    changed_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // Loads asked for, in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // A load of this id is waiting.
  bool waiting(const std::string& id) {
    std::lock_guard lock(mutex_);
    return waiting_.count(id) > 0;
  }
  engine::Loader loader() {
    return [this](const fs::path& dir, std::string_view id, int threads) {
      {
        std::unique_lock lock(mutex_);
        calls_.emplace_back(id);
        waiting_.insert(std::string(id));
        changed_.wait(lock, [&] { return held_.count(std::string(id)) == 0; });
        waiting_.erase(std::string(id));
      }
      return core::asr::load_model(dir, id, threads);
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::multiset<std::string> waiting_;
  std::vector<std::string> calls_;
};

// Records the messages of one log target while in scope, from any thread.
class LogLines {
 public:
  explicit LogLines(std::string target) : target_(std::move(target)) {
    core::log::set_backend({[](core::log::Level, std::string_view) { return true; },
                            [this](core::log::Level, std::string_view target, std::string_view message) {
                              if (target != target_) return;
                              std::lock_guard lock(mutex_);
                              lines_.emplace_back(message);
                            }});
  }
  ~LogLines() {
    core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                            [](core::log::Level, std::string_view, std::string_view) {}});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view line) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Drains a run's event channel on a thread of its own, noting when each event came.
class Events {
 public:
  using Clock = std::chrono::steady_clock;
  using EngineEvent = controller::EngineEvent;

  explicit Events(controller::EngineReceiver receiver)
      : thread_([this, events = std::move(receiver)]() mutable {
          while (auto event = events.recv()) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(*event), Clock::now()});
          }
          std::lock_guard lock(mutex_);
          closed_ = true;
        }) {}
  ~Events() {
    if (thread_.joinable()) thread_.join();
  }

  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([&] { return closed(); }, timeout);
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const T* v = std::get_if<T>(&e.event.value)) out.push_back(*v);
    }
    return out;
  }
  template <class T>
  std::optional<Clock::time_point> first_at() {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (std::holds_alternative<T>(e.event.value)) return e.at;
    }
    return std::nullopt;
  }
  // The committed pieces and the final text, joined: the dictation's text.
  std::string text() {
    std::string out;
    for (const auto& u : all<EngineEvent::Update>()) out += u.committed;
    for (const auto& f : all<EngineEvent::Final>()) out += f.text;
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : all<EngineEvent::Error>()) out.push_back(e.message);
    return out;
  }
  // Every update committed or showed something.
  bool any_words() {
    for (const auto& u : all<EngineEvent::Update>()) {
      if (!u.committed.empty() || !u.tentative.empty()) return true;
    }
    return false;
  }
  // The Final event is the last one.
  bool ends_with_final() {
    std::lock_guard lock(mutex_);
    return !events_.empty() && std::holds_alternative<EngineEvent::Final>(events_.back().event.value);
  }

 private:
  struct Timed {
    EngineEvent event;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::vector<Timed> events_;
  bool closed_ = false;
  std::thread thread_;
};

inline double secs_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

using testing_support::with_threads_refused;

// Every thread of the engine holds a copy of its handle while it runs.
inline bool engine_idle(const engine::Engine& engine, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually([&] { return engine.use_count() == 1; }, timeout);
}

}  // namespace engine_testing
