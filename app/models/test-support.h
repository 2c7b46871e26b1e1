/*
 * Turns each emitted payload back into a ModelProgress, so tests compare plain values while the
 * JSON form is exercised as well. emit runs on the download thread, or on the caller's when the
 * model is already installed, while the test reads from its own thread. One mutex therefore guards
 * the recorded events and the answers the test has set, and the readers return copies. stages and
 * finished work on such a copy and take no lock themselves.
 */
#pragma once
// The application's side of model downloads for tests: records every event it
// is asked to emit (read back from its wire form) and answers the chosen model
// and the engine that the test set.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/model-store.h"

namespace engine_testing {

class FakeApp : public models::AppHandle {
 public:
  using Clock = std::chrono::steady_clock;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The name is spelled out instead of taken from kProgressEvent, so a change of that constant
    // shows up as a failure.
    EXPECT_EQ(event, "quorvane://model-progress");
    models::ModelProgress p;
    p.id = payload.at("id").get<std::string>();
    p.downloaded_bytes = payload.at("downloaded_bytes").get<std::uint64_t>();
    p.total_bytes = payload.at("total_bytes").get<std::uint64_t>();
    const std::string state = payload.at("state").get<std::string>();
    // Tries each state's name through to_string, which keeps the mapping in one place.
    for (auto s : {models::ProgressState::Downloading, models::ProgressState::Verifying,
                   models::ProgressState::Extracting, models::ProgressState::Done, models::ProgressState::Cancelled,
                   models::ProgressState::Error}) {
      if (models::to_string(s) == state) p.state = s;
    }
    if (!payload.at("error").is_null()) p.error = payload.at("error").get<std::string>();
    std::function<void(const models::ModelProgress&)> watch;
    {
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
      // Stored under the same lock as the event, so times_[i] belongs to progress_[i].
      times_.push_back(Clock::now());
      watch = watch_;
    }
    // Called on a copy after the lock is released: a callback that calls progress() or
    // set_chosen() would otherwise block on a mutex its own thread holds.
    if (watch) watch(p);
  }
  std::optional<std::string> chosen_model_id() override {
    std::lock_guard lock(mutex_);
    return chosen_;
  }
  std::optional<engine::Engine> engine() override {
    std::lock_guard lock(mutex_);
    return engine_;
  }

  // --- the test's side ---
  void set_chosen(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    chosen_ = std::move(id);
  }
  void set_engine(std::optional<engine::Engine> e) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(e);
  }
  // Called on the emitting thread with every event.
  void watch(std::function<void(const models::ModelProgress&)> fn) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(fn);
  }
  std::vector<models::ModelProgress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // The states in order, repeats folded.
  std::vector<models::ProgressState> stages() {
    std::vector<models::ProgressState> out;
    for (const auto& p : progress()) {
      // Only neighbours are folded: Downloading, Downloading, Verifying gives two entries, but a
      // state that comes back later is listed again.
      if (out.empty() || out.back() != p.state) out.push_back(p.state);
    }
    return out;
  }
  bool finished() {
    auto all = progress();
    // False before the first event. After that the last event alone decides, so a second download
    // makes it false again once it reports progress.
    if (all.empty()) return false;
    auto last = all.back().state;
    return last == models::ProgressState::Done || last == models::ProgressState::Cancelled ||
           last == models::ProgressState::Error;
  }

 private:
  std::mutex mutex_;
  std::vector<models::ModelProgress> progress_;
  std::vector<Clock::time_point> times_;
  std::optional<std::string> chosen_;
  std::optional<engine::Engine> engine_;
  std::function<void(const models::ModelProgress&)> watch_;
};

}  // namespace engine_testing
