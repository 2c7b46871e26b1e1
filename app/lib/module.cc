#include "app/lib/module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace lib {

void* load_entry(const char* module, const char* entry) {
  // Local: each module keeps its own copies of the helpers it was linked with.
  void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "quorvane: cannot load %s: %s\n", module, ::dlerror());
    std::fflush(stderr);
    std::_Exit(101);
  }
  void* address = ::dlsym(handle, entry);
  if (!address) {
    std::fprintf(stderr, "quorvane: %s has no %s: %s\n", module, entry, ::dlerror());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return address;
}

}  // namespace lib
