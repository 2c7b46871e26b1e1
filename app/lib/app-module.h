#pragma once
// What the start module hands to the application module once this process
// is the first instance.
#include <string>
#include <vector>

#include "app/lib/lib.h"

namespace shell {
class SingleInstance;
}

namespace lib {

struct Launch {
  Action action = Action::Run;
  // Claimed; second launches wait in it until the application takes them.
  shell::SingleInstance* guard = nullptr;
  // The log's lines so far, oldest first.
  std::vector<std::string> log_lines;
};

// The entry of the application module (kAppEntry).
using AppEntry = void (*)(Launch* launch);

// The first instance's start-up after the guard; never returns.
[[noreturn]] void run_application(Launch launch);

}  // namespace lib
