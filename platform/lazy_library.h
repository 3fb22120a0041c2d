// A library loaded when it is first wanted, not linked into the program:
// the first of its file names that loads, and its functions by name.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>

namespace lazy {

// The first of NAMES (ending with null) that loads, or null with the
// loader's reason in WHY (N bytes); WHAT names the library in it.
inline void* load(const char* const* names, char* why, std::size_t n, const char* what) {
  const char* error = "no file name";
  for (; *names != nullptr; ++names) {
    if (void* lib = dlopen(*names, RTLD_NOW | RTLD_LOCAL)) return lib;
    error = dlerror();
  }
  std::snprintf(why, n, "cannot load the %s library: %s", what, error);
  return nullptr;
}

// F, the function NAME of LIB: false, with WHY saying so, if it has none.
template <class F>
bool find(void* lib, const char* name, F& f, char* why, std::size_t n, const char* what) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (f == nullptr) std::snprintf(why, n, "the %s library has no %s", what, name);
  return f != nullptr;
}

}  // namespace lazy
