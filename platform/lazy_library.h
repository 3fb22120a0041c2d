// A library loaded when it is first wanted, not linked into the program:
// the first of its file names that loads, and its functions by name.
#pragma once

#include <dlfcn.h>

#include <cstdio>

namespace lazy {

struct Library {
  explicit Library(const char* name) : what(name) {}
  const char* what;  // names the library in why
  void* handle = nullptr;
  char why[256] = {};  // why it could not be had

  // The first of NAMES (ending with null) that loads: false, with the
  // loader's reason in why, where none does.
  bool load(const char* const* names) {
    const char* error = "no file name";
    for (; *names != nullptr; ++names) {
      if ((handle = dlopen(*names, RTLD_NOW | RTLD_LOCAL)) != nullptr) return true;
      error = dlerror();
    }
    std::snprintf(why, sizeof why, "cannot load the %s library: %s", what, error);
    return false;
  }
  // F, the function NAME of the library: false, with why saying so, if it
  // has none.
  template <class F>
  bool find(const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr) std::snprintf(why, sizeof why, "the %s library has no %s", what, name);
    return f != nullptr;
  }
};

}  // namespace lazy
