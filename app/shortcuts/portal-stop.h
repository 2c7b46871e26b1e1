#pragma once
// The portal task's one-shot stop channel. It carries nothing: the task sees
// it fire when the sender sends or is dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace shortcuts::portal {

class StopSignal {
 public:
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // Called once when the signal fires; at once when it already has.
  void on_fire(std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    if (fired_) {
      lock.unlock();
      wake();
      return;
    }
    wake_ = std::move(wake);
  }
  void fire() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> wake_;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~StopSender() { send(); }

  void send() {
    if (signal_) signal_->fire();
  }
  bool feeds(const std::shared_ptr<StopSignal>& signal) const { return signal_ == signal; }

 private:
  std::shared_ptr<StopSignal> signal_;
};

inline std::pair<StopSender, std::shared_ptr<StopSignal>> make_stop_channel() {
  auto signal = std::make_shared<StopSignal>();
  return {StopSender(signal), signal};
}

}  // namespace shortcuts::portal
