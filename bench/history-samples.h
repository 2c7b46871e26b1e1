#pragma once
// The history entry the history benchmarks fill their files with: a typical
// dictation of about two dozen words, number i.
#include <cstddef>
#include <string>

#include "app/settings/history.h"

namespace bench {

inline settings::history::HistoryEntry typical_entry(std::size_t i) {
  settings::history::HistoryEntry e;
  e.id = std::to_string(1'700'000'000'000 + i);
  e.started_at_ms = 1'700'000'000'000 + i;
  e.duration_ms = 4200;
  e.text = "This is a typical dictation of about two dozen words, typed into an editor with \"quotes\" and a "
           "line\nbreak.";
  e.words = 20;
  e.target_client = "gtk3-im:gedit";
  return e;
}

}  // namespace bench
