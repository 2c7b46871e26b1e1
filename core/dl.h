#pragma once
// Libraries loaded at run time: desktop pieces the program can do without.
#include <dlfcn.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace core::dl {

// dlopen with RTLD_NOW | RTLD_LOCAL; the error is dlerror's text, or
// `fallback` when it gives none.
inline Result<void*, std::string> open(const char* soname, std::string_view fallback) {
  if (void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return library;
  const char* text = ::dlerror();
  return err(text ? std::string(text) : std::string(fallback));
}

// Looks `name` up into the function pointer `slot`; false when it is missing.
template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

}  // namespace core::dl
