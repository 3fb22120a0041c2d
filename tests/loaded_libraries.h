// Which shared libraries a test program has: those the loader maps with it
// at start (listed without running it again), and those mapped now.
#pragma once

#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The loader's list for this program (LD_TRACE_LOADED_OBJECTS), empty if it
// cannot be had.
inline std::string librariesAtStart() {
  const std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 /proc/" + std::to_string(getpid()) + "/exe";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string listed;
  char b[512];
  while (std::fgets(b, sizeof b, p) != nullptr) listed += b;
  return pclose(p) == 0 ? listed : "";
}

// Whether a library whose path holds NAME is mapped now.
inline bool mappedNow(const char* name) {
  struct Look {
    const char* name;
    bool found;
  } look{name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, l->name) != nullptr) l->found = true;
        return 0;
      },
      &look);
  return look.found;
}
