#pragma once
// Records what the program logs while it is in scope; logging is silent again
// afterwards.
#include <string>
#include <vector>

#include "core/log.h"

namespace testing_support {

class LogCapture {
 public:
  struct Record {
    core::log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    core::log::set_backend({[](core::log::Level, std::string_view) { return true; },
                            [this](core::log::Level level, std::string_view target, std::string_view message) {
                              records.push_back({level, std::string(target), std::string(message)});
                            }});
  }
  ~LogCapture() {
    core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                            [](core::log::Level, std::string_view, std::string_view) {}});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.message);
    return out;
  }

  std::vector<Record> records;
};

}  // namespace testing_support
