// A driver library freshly loaded into a simulated host for each test, so
// every test starts from the library's load-time state. The same test runs
// against the native library (.so, either width) and, where the engine is
// built, against the production DLL on the emulated i386 CPU: LoadedDriver
// hides which, and gives the entries with their native signatures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/loaded_driver.h"

#if IODRV_HAVE_EMU
#define IODRV_DLL_DIR_OR_EMPTY IODRV_DLL_DIR
#else
#define IODRV_DLL_DIR_OR_EMPTY ""
#endif

struct DriverInfo {
  const char* path;
  const char* prefix; // "QMXDrv: "
  const char* marker; // exported marker entry
  const char* description;
  const char* moduleName;
  const char* versionText;
  std::int32_t versionNumber;
  std::int32_t deviceFlags;
  const char* dllName;
};

inline const DriverInfo kQmxdrv{QMXDRV_PATH, "QMXDrv: ", "_QMXDrv_dll", "Tavelin Brenix-T driver", "QMXDrv", "V1.3",
                                1300, 0, "qmxdrv.dll"};
inline const DriverInfo kHalvex{HALVEX_PATH, "Halvex: ", "_Halvex_dll", "Tavelin Halvex Profibus driver", "Halvex",
                                "V1.2", 1200, 3, "halvex.dll"};

// Which build of a library a test runs.
enum class Build { Native, Dll };
struct Library {
  const DriverInfo* info;
  Build build;
  bool dll() const { return build == Build::Dll; }
  std::string name() const { return std::string(info->moduleName) + (dll() ? "Dll" : ""); }
};
inline void PrintTo(const Library& l, std::ostream* os) { *os << l.name(); }

// Every build this test program can run of the given drivers.
inline std::vector<Library> builds(std::initializer_list<const DriverInfo*> infos) {
  std::vector<Library> all;
  for (const DriverInfo* i : infos) {
    all.push_back({i, Build::Native});
#if IODRV_HAVE_EMU
    all.push_back({i, Build::Dll});
#endif
  }
  return all;
}
inline std::string buildName(const ::testing::TestParamInfo<Library>& p) { return p.param.name(); }

// The driver under test, with every DLL entry checked for a guest fault and
// for the interrupt flag: it must come back as the entry found it (on, or
// off where a case calls with interrupts off).
class TestedDriver : public LoadedDriver {
 public:
  explicit TestedDriver(Library lib, GuardedMemory::Edge edge = GuardedMemory::GuardAfter, bool global = false)
      : LoadedDriver(lib.dll() ? std::string(IODRV_DLL_DIR_OR_EMPTY) + "/" + lib.info->dllName : lib.info->path, edge,
                     global),
        library(lib) {
    afterDllCall = [this](std::size_t offset, const std::string& fault, bool interruptsOff) {
      EXPECT_EQ(fault, "") << "entry at " << offset;
#if IODRV_HAVE_EMU
      const bool atEntry = dll()->engine().enteredWithInterruptsOff();
      EXPECT_EQ(interruptsOff, atEntry) << "entry at " << offset << " called with interrupts "
                                        << (atEntry ? "off" : "on") << " returned with them "
                                        << (interruptsOff ? "off" : "on");
#else
      (void)interruptsOff;
#endif
    };
  }
  const Library library;
};
