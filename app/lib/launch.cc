// lib::run, in the start module: a second launch ends here after handing its
// words over, without the toolkit or the speech library loaded.
#include <cstdio>

#include "app/lib/app-module.h"
#include "app/lib/lib.h"
#include "app/lib/module.h"
#include "app/logbuf/logbuf.h"
#include "app/shell/single-instance.h"
#include "app/shell/shell.h"

namespace lib {

void run(Action action) {
  prepare_process();
  // Never destroyed: it answers second launches for the life of the process.
  auto* guard = new shell::SingleInstance();
  if (!guard->claim(std::string(kAppId), shell::process_words())) {
    // The running instance shows its settings: say why no second one starts.
    if (action == Action::Run) std::fprintf(stderr, "quorvane: Quorvane is already running; showing its settings\n");
    if (!guard->answer().empty()) std::printf("%s\n", guard->answer().c_str());
    exit_now(0);
  }
  log_start_line();
  auto entry = reinterpret_cast<AppEntry>(load_entry(kAppModule, kAppEntry));
  Launch launch{action, guard, logbuf::recent_lines()};
  entry(&launch);
  exit_now(101);
}

}  // namespace lib
