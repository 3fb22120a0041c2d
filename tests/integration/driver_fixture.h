// A driver library freshly loaded into a simulated host for each test, so
// every test starts from the library's load-time state. The same test runs
// against the native library (.so, either width) and, where the engine is
// built, against the production DLL on the emulated i386 CPU: LoadedDriver
// hides which, and gives the entries with their native signatures.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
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

// Which build of a library a test runs: the library itself, or the
// recording proxy in its place with the library renamed beside it.
enum class Build { Native, Dll, NativeProxy, DllProxy };
struct Library {
  const DriverInfo* info;
  Build build;
  bool dll() const { return build == Build::Dll || build == Build::DllProxy; }
  bool proxied() const { return build == Build::NativeProxy || build == Build::DllProxy; }
  std::string name() const { return std::string(info->moduleName) + (dll() ? "Dll" : "") + (proxied() ? "Proxy" : ""); }
  // "qmxdrv", "halvex": the file name without its extension.
  std::string baseName() const {
    const std::string n = info->dllName;
    return n.substr(0, n.size() - 4);
  }
};
inline void PrintTo(const Library& l, std::ostream* os) { *os << l.name(); }

// What a host cannot see the same way through the recording proxy, so a
// case (or the one check of a case) that looks at it holds for the library
// itself only. The driver works on the proxy's copy of the host's table:
// the addresses of its words that the driver prints or hands to a host
// function are the copy's, and words the host writes into its own table
// while a driver call is under way reach the driver only at the next
// IODrvInit or IODrvFctInit.
enum class ProxyHides { TableAddress, TableWrittenDuringACall };
inline bool hides(const Library& lib, ProxyHides) { return lib.proxied(); }
inline const char* why(ProxyHides h) {
  switch (h) {
    case ProxyHides::TableAddress:
      return "behind the proxy the driver prints and hands out the addresses of the proxy's copy of the table";
    case ProxyHides::TableWrittenDuringACall:
      return "behind the proxy the host's table words written during a driver call reach the driver at its "
             "next IODrvInit or IODrvFctInit";
  }
  return "";
}
#define SKIP_BEHIND_PROXY(lib, what) \
  if (hides(lib, what)) GTEST_SKIP() << why(what)

// Every build this test program can run of the given drivers.
inline std::vector<Library> builds(std::initializer_list<const DriverInfo*> infos) {
  std::vector<Library> all;
  for (const DriverInfo* i : infos) {
    all.push_back({i, Build::Native});
#if IODRV_HAVE_EMU
    all.push_back({i, Build::Dll});
#endif
#if defined(IODRV_PROXY_DIR)
    all.push_back({i, Build::NativeProxy});
#endif
#if IODRV_HAVE_EMU && defined(IODRV_DLL_PROXY_DIR)
    all.push_back({i, Build::DllProxy});
#endif
  }
  return all;
}
inline std::string buildName(const ::testing::TestParamInfo<Library>& p) { return p.param.name(); }

// For a proxied build: a fresh folder laid out as a user does, the proxy
// under the library's name (NAME.so / NAME.dll), the library beside it as
// NAME.wrapped.so / NAME.wrapped.dll, the settings file naming the capture
// file; removed with the capture when the driver is gone. Empty otherwise.
class ProxyFolder {
 public:
  explicit ProxyFolder(const Library& lib) {
    if (!lib.proxied()) return;
    char t[] = "/tmp/iodrv-proxied-XXXXXX";
    if (mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = t;
    const std::string name = lib.baseName(), ext = lib.dll() ? ".dll" : ".so";
#if defined(IODRV_DLL_PROXY_DIR)
    const std::string from = lib.dll() ? IODRV_DLL_PROXY_DIR : IODRV_PROXY_DIR;
#elif defined(IODRV_PROXY_DIR)
    const std::string from = IODRV_PROXY_DIR;
#else
    const std::string from;
#endif
    namespace fs = std::filesystem;
    fs::copy_file(from + "/" + name + ext, dir_ + "/" + name + ext);
    fs::copy_file(from + "/" + name + ".wrapped" + ext, dir_ + "/" + name + ".wrapped" + ext);
    std::FILE* f = std::fopen((dir_ + "/" + name + ".capture.cfg").c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write the proxy's settings in " + dir_);
    // (A buffer smaller than the default: many cases load the driver afresh
    // for each step.)
    std::fputs("# capture beside the proxy\ncapture=session.iocap\nbuffer=2M\n", f);
    std::fclose(f);
    proxyPath_ = dir_ + "/" + name + ext;
  }
  // IODRV_KEEP_CAPTURES=1 keeps the folder (and its capture) for a look.
  ~ProxyFolder() {
    if (dir_.empty() || std::getenv("IODRV_KEEP_CAPTURES") != nullptr) return;
    std::error_code ec;
    if (!keepCaptureAs.empty())
      std::filesystem::copy_file(dir_ + "/session.iocap", keepCaptureAs,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ProxyFolder(const ProxyFolder&) = delete;
  ProxyFolder& operator=(const ProxyFolder&) = delete;
  // The file the host loads: the proxy, or the library itself.
  std::string hostLoads(const Library& lib) const {
    if (!proxyPath_.empty()) return proxyPath_;
    return lib.dll() ? std::string(IODRV_DLL_DIR_OR_EMPTY) + "/" + lib.info->dllName : lib.info->path;
  }
  // Where the capture the proxy writes when it is unloaded is copied before
  // the folder goes (empty: not kept).
  std::string keepCaptureAs;

 private:
  std::string dir_, proxyPath_;
};

// The driver under test, with every DLL entry checked for a guest fault and
// for the interrupt flag: it must come back as the entry found it (on, or
// off where a case calls with interrupts off).
// (The folder is a base before the driver, so the driver is unloaded, and
// the capture written, before the folder goes.)
class TestedDriver : public ProxyFolder, public LoadedDriver {
 public:
  explicit TestedDriver(Library lib, GuardedMemory::Edge edge = GuardedMemory::GuardAfter, bool global = false)
      : ProxyFolder(lib), LoadedDriver(hostLoads(lib), edge, global), library(lib) {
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
