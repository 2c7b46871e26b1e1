// The entry of the start-up module (libquorvane-start.so).
#include "app/lib/lib.h"

extern "C" __attribute__((visibility("default"))) void quorvane_start(int action) {
  lib::run(static_cast<lib::Action>(action));
}
