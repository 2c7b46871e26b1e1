#pragma once
// The portal task's stop. The task sees a stop when the sender sends or is
// dropped, so a replaced registration always ends its task.
#include <stop_token>

namespace shortcuts::portal {

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~StopSender() { send(); }

  void send() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }
  bool feeds(const std::stop_token& token) const { return source_.get_token() == token; }

 private:
  std::stop_source source_;
};

}  // namespace shortcuts::portal
