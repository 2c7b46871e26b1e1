#pragma once
// The application state over fakes, host included, for the shortcut tests and
// the benchmark: a stop finishes the dictation with no words, and the
// shortcut events are what is looked at.
#include <vector>

#include "app/lib/app-test-support.h"

namespace shortcuts::testing {

struct TestApp : lib::testing::AppOverFakes {
  TestApp() : AppOverFakes(options()) { engine->finish_on_stop(""); }

  static lib::testing::AppOptions options() {
    lib::testing::AppOptions options;
    options.services = false;
    options.app_host = false;
    return options;
  }

  std::vector<nlohmann::ordered_json> events() { return AppOverFakes::events("quorvane://shortcut"); }
};

}  // namespace shortcuts::testing
