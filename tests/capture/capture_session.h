// One scripted host session against a driver, run once with the driver
// loaded directly and once through the recording proxy laid out in a
// directory of its own, so the two runs can be compared word for word and
// the capture read back against what the host and the board saw.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "host/loaded_driver.h"
#include "world/board.h"
#include "world/hostprog.h"
#include "world/profibus_net.h"
#include "world/rtt32_sim.h"

namespace capture_test {

// A directory holding the proxy, NAME.wrapped.so and the settings file, as a
// user lays them out; removed with everything in it.
class ProxyLayout {
 public:
  explicit ProxyLayout(const std::string& name, const std::string& settings = "capture=run.iocap\n") : name_(name) {
    char t[] = "/tmp/iodrv-capture-XXXXXX";
    if (mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = t;
    copy(std::string(IODRV_PROXY_DIR) + "/" + name + ".so", proxyPath());
    copy(std::string(IODRV_PROXY_DIR) + "/" + name + ".wrapped.so", dir_ + "/" + name + ".wrapped.so");
    if (!settings.empty()) write(dir_ + "/" + name + ".capture.cfg", settings);
  }
  // IODRV_KEEP_CAPTURES=1 keeps the directory (and its capture) for a look.
  ~ProxyLayout() {
    if (std::getenv("IODRV_KEEP_CAPTURES") != nullptr) return;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  std::string proxyPath() const { return dir_ + "/" + name_ + ".so"; }
  std::string capturePath() const { return dir_ + "/run.iocap"; }
  const std::string& dir() const { return dir_; }

  static void copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) throw std::runtime_error("cannot copy " + from);
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

 private:
  std::string name_, dir_;
};

inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The entry words of the host's table (byte offsets), as the proxy replaces them.
inline const std::vector<std::size_t> kEntryWords = {4,  8,  12, 16, 20, 24, 28, 32,  36,  40,  44, 48,
                                                     52, 56, 60, 64, 72, 76, 80, 136, 140, 144, 176};

// What one call of the script handed back to the host.
struct Seen {
  std::uint16_t entry;
  std::vector<std::uint64_t> args;
  std::int64_t result;
  std::vector<std::uint8_t> in, out;  // the data buffer before and after, where there is one
};

// Everything a session shows the host, the board and the platform.
struct Observed {
  std::vector<Seen> calls;
  std::vector<IODrvWord> table;  // every word after the session
  std::string log;
  std::vector<std::string> fileCalls;
  std::vector<PortAccess> ports;
  std::vector<std::uint8_t> registers;  // the FPGA's 2048 bytes
  std::vector<std::uint8_t> areaAfterConfigure, area;
  int rtt32[3] = {};
  int hostProg[4] = {};
  IODrvWord tableAddress = 0;
  std::uintptr_t pciWindow = 0;
  std::string versionText;
  std::vector<std::uint8_t> extRefTable;
};

// Buffers at fixed addresses, the same in both runs, so whatever the driver
// prints of them is the same text.
struct HostBuffers {
  const char* version = nullptr;
  IODrvWord offset = 0, size = 0;
  IODrvSWord count = 0;
  std::uint32_t revision = 0, build = 0;
  char description[64] = {};
  char moduleName[32] = {};
};
inline HostBuffers g_buffers;

class Script {
 public:
  Script(LoadedDriver& d, Observed& o) : d_(d), o_(o) {}

  // A call with a data buffer: in and out are the buffer's bytes around it.
  template <class F>
  std::int64_t data(std::uint16_t entry, std::uint32_t a, std::int32_t n, std::uint8_t* p, std::size_t bytes,
                    std::uint32_t dev, F call) {
    Seen s{entry,
           {a, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)), reinterpret_cast<std::uintptr_t>(p), dev},
           0,
           {},
           {}};
    if (p != nullptr) s.in.assign(p, p + bytes);
    s.result = call();
    if (p != nullptr) s.out.assign(p, p + bytes);
    o_.calls.push_back(std::move(s));
    return o_.calls.back().result;
  }
  std::int64_t plain(std::uint16_t entry, std::vector<std::uint64_t> args, std::int64_t result) {
    o_.calls.push_back({entry, std::move(args), result, {}, {}});
    return result;
  }
  std::int64_t write(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t dev) {
    return data(capture::kEntryWriteOutputs, a, n, p, p != nullptr && n >= 0 ? (n == 0 ? 1 : n) : 0, dev,
                [&] { return d_.IODrvFctWriteOutputs(a, n, p, dev); });
  }
  std::int64_t read(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t dev) {
    return data(capture::kEntryReadInputs, a, n, p, p != nullptr && n >= 0 ? (n == 0 ? 1 : n) : 0, dev,
                [&] { return d_.IODrvFctReadInputs(a, n, p, dev); });
  }
  std::int64_t device(std::uint16_t entry, std::uint32_t dev) {
    std::int32_t r = 0;
    switch (entry) {
      case capture::kEntryStartReadInputs:
        r = d_.IODrvFctStartReadInputs(dev);
        break;
      case capture::kEntryDoneReadInputs:
        r = d_.IODrvFctDoneReadInputs(dev);
        break;
      case capture::kEntryStartWriteOutputs:
        r = d_.IODrvFctStartWriteOutputs(dev);
        break;
      case capture::kEntryDoneWriteOutputs:
        r = d_.IODrvFctDoneWriteOutputs(dev);
        break;
      case capture::kEntryStartConfigureIONet:
        r = d_.IODrvFctStartConfigureIONet(dev);
        break;
      case capture::kEntryDoneConfigureIONet:
        r = d_.IODrvFctDoneConfigureIONet(dev);
        break;
      case capture::kEntryGetDeviceFlags:
        r = d_.IODrvFctGetDeviceFlags(dev);
        break;
      default:
        ADD_FAILURE() << "no device entry " << entry;
    }
    return plain(entry, {dev}, r);
  }

  // The identity entries, in the order a host asks them.
  void identity() {
    HostBuffers& b = g_buffers;
    b = HostBuffers{};
    plain(capture::kEntryGetId, {reinterpret_cast<std::uintptr_t>(&b.count)}, d_.IODrvFctGetId(&b.count));
    plain(capture::kEntryGetVersion, {reinterpret_cast<std::uintptr_t>(&b.version)}, d_.IODrvFctGetVersion(&b.version));
    o_.versionText = b.version != nullptr ? b.version : "";
    plain(capture::kEntryGetDescription, {reinterpret_cast<std::uintptr_t>(b.description), sizeof b.description},
          d_.IODrvFctGetDescription(b.description, sizeof b.description));
    plain(capture::kEntryGetDescription, {0, 0}, d_.IODrvFctGetDescription(nullptr, 0));
    plain(capture::kEntryGetModuleName, {reinterpret_cast<std::uintptr_t>(b.moduleName)},
          d_.IODrvFctGetModuleName(b.moduleName));
    device(capture::kEntryGetDeviceFlags, 0);
    plain(capture::kEntryGetIORange,
          {reinterpret_cast<std::uintptr_t>(&b.offset), reinterpret_cast<std::uintptr_t>(&b.size)},
          d_.IODrvFctGetIORange(&b.offset, &b.size));
    plain(capture::kEntryGetRevision,
          {reinterpret_cast<std::uintptr_t>(&b.revision), reinterpret_cast<std::uintptr_t>(&b.build)},
          d_.IODrvFctGetRevision(&b.revision, &b.build) ? 1 : 0);
    const auto* ext = static_cast<const std::uint8_t*>(d_.IODrvFctGetExtRefTable());
    plain(capture::kEntryGetExtRefTable, {}, 0);
    if (ext != nullptr) o_.extRefTable.assign(ext, ext + 36);
    plain(capture::kEntryLibReserved, {}, d_.IODrvFctLibReserved());
    plain(capture::kEntryLibGetState, {}, d_.IODrvFctLibGetState());
  }

  // The calls a host makes at the edges: sizes 0, -1, INT32_MIN and huge with
  // null buffers, devices 16 and -1, a bit at the top of the address space.
  void edges() {
    for (std::int32_t n : {0, -1, INT32_MIN, INT32_MAX}) {
      write(0, n, nullptr, 0);
      read(0, n, nullptr, 0);
    }
    std::uint8_t b[4] = {0xA5, 0x5A, 0xFF, 0x01};
    for (std::uint32_t dev : {16u, 0xFFFFFFFFu}) {
      device(capture::kEntryStartReadInputs, dev);
      read(0, 2, b, dev);
      device(capture::kEntryStartWriteOutputs, dev);
      write(0, 2, b, dev);
      device(capture::kEntryDoneWriteOutputs, dev);
    }
    write(0xFFFFFFFFu, 0, b, 0);
    read(0xFFFFFFFFu, 0, b + 1, 0);
    write(0, -5, b, 0);
    read(0, INT32_MIN, b, 0);
    // Larger than one blob holds: recorded up to its limit, marked truncated.
    std::vector<std::uint8_t> big(capture::kMaxBlobBytes + 24, 0x3C);
    write(0, static_cast<std::int32_t>(big.size()), big.data(), 0);
  }

 private:
  LoadedDriver& d_;
  Observed& o_;
};

// The table as the host holds it after a session.
inline void takeTable(LoadedDriver& d, Observed& o) {
  o.table.clear();
  for (std::size_t n = 0; n < sizeof(IODrvFunctionTable) / sizeof(IODrvWord) * 4; n += 4) o.table.push_back(d.word(n));
  o.tableAddress = d.wordAddress(0);
}

// --- qmxdrv on a board ---------------------------------------------------------

struct QmxdrvSession {
  const BoardKind& kind;
  bool withEdges = true;
  int cycles = 3;

  void run(const std::string& path, const std::string& dir, Observed& o) const {
    rtt32SimReset();
    int prog[4];
    for (int i = 0; i < 4; ++i) prog[i] = hostProgCallCount(i);
    SimBoard board(kind, dir);
    std::memset(board.registers(), 0, 2048);  // the simulated memory outlives the board
    {
      LoadedDriver d(path);
      ASSERT_TRUE(d.loaded()) << d.error();
      board.prepareHost(d.host);
      d.host.portDevice = &board;
      Script s(d, o);
      s.plain(capture::kEntryIODrvInit, {}, d.init());
      s.identity();
      s.device(capture::kEntryStartConfigureIONet, 0);
      s.plain(capture::kEntryConfigureIONet, {0, 0, 7}, d.IODrvFctConfigureIONet(0, nullptr, 7));
      s.device(capture::kEntryDoneConfigureIONet, 0);
      for (int c = 1; c <= cycles; ++c) {
        std::uint8_t in[32] = {}, bit = 0x40, out[32], one = static_cast<std::uint8_t>(c & 1);
        for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(c * 7 + i);
        s.device(capture::kEntryStartReadInputs, 0);
        s.read(16, 32, in, 0);
        s.read(3 + static_cast<std::uint32_t>(c), 0, &bit, 0);
        s.device(capture::kEntryDoneReadInputs, 0);
        s.device(capture::kEntryStartWriteOutputs, 0);
        s.write(16, 32, out, 0);
        s.write(static_cast<std::uint32_t>(c), 0, &one, 0);
        s.device(capture::kEntryDoneWriteOutputs, 0);
        board.loopback();
      }
      if (withEdges) s.edges();
      s.plain(capture::kEntryExit, {}, d.IODrvFctExit());
      takeTable(d, o);
      o.log = d.host.log;
      o.fileCalls = d.host.fileCalls;
      o.ports = d.host.ports;
      o.registers.assign(board.registers(), board.registers() + 2048);
      o.pciWindow = board.pciWindow();
    }
    for (int i = 0; i < 3; ++i) o.rtt32[i] = rtt32SimCallCount(i);
    for (int i = 0; i < 4; ++i) o.hostProg[i] = hostProgCallCount(i) - prog[i];
  }
};

// --- halvex on the sample net -----------------------------------------------------

struct HalvexSession {
  ProfibusNet& net;
  bool withEdges = true;
  // After its cycles the host configures the modules again in the reverse
  // order (each input byte then in another module) and runs two more.
  bool reconfigure = false;

  void run(const std::string& path, Observed& o) const {
    LoadedDriver d(path);
    ASSERT_TRUE(d.loaded()) << d.error();
    Script s(d, o);
    s.plain(capture::kEntryIODrvInit, {}, d.init());
    s.identity();
    static int pccm = 0;
    const auto configure = [&](bool reversed) {
      s.device(capture::kEntryStartConfigureIONet, 0);
      s.plain(capture::kEntryConfigureIONet, {0, reinterpret_cast<std::uintptr_t>(&pccm), 3},
              d.IODrvFctConfigureIONet(0, &pccm, 3));
      for (std::size_t i = 0; i < net.slaves.size(); ++i) {
        NetSlave& sl = net.slaves[reversed ? net.slaves.size() - 1 - i : i];
        s.plain(capture::kEntryConfigureModule, {i, reinterpret_cast<std::uintptr_t>(&sl.record), 0},
                d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &sl.record, 0));
      }
      s.device(capture::kEntryDoneConfigureIONet, 0);
      s.plain(capture::kEntryConfigureDevice, {reinterpret_cast<std::uintptr_t>(&net.busDesc), 0},
              d.IODrvFctConfigureDevice(&net.busDesc, 0));
    };
    configure(false);
    auto* area = reinterpret_cast<ProcessArea*>(static_cast<std::uintptr_t>(d.word(244)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(area);
    o.areaAfterConfigure.assign(bytes, bytes + sizeof(ProcessArea));
    const int cycles = reconfigure ? 5 : 3;
    for (int c = 1; c <= cycles; ++c) {
      if (c == 4) {
        configure(true);
        area = reinterpret_cast<ProcessArea*>(static_cast<std::uintptr_t>(d.word(244)));
        bytes = reinterpret_cast<const std::uint8_t*>(area);
      }
      s.device(capture::kEntryStartReadInputs, 0);
      for (const NetSlave& sl : net.slaves) {
        std::vector<std::uint8_t> in(sl.inBits / 8);
        s.read(sl.inStart / 8, static_cast<std::int32_t>(in.size()), in.data(), 0);
      }
      std::uint8_t bit = 0x10;
      s.read(net.slaves[0].inStart + 1, 0, &bit, 0);
      s.device(capture::kEntryDoneReadInputs, 0);
      s.device(capture::kEntryStartWriteOutputs, 0);
      for (const NetSlave& sl : net.slaves) {
        std::vector<std::uint8_t> out(sl.outBits / 8);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(c * 11 + i + sl.station);
        s.write(sl.outStart / 8, static_cast<std::int32_t>(out.size()), out.data(), 0);
      }
      s.device(capture::kEntryDoneWriteOutputs, 0);
      loopbackArea(*area);
    }
    if (withEdges) s.edges();
    s.plain(capture::kEntryExit, {}, d.IODrvFctExit());
    o.area.assign(bytes, bytes + sizeof(ProcessArea));
    takeTable(d, o);
    o.log = d.host.log;
  }
};

// Replaces the printed form (%p) of each address in `from` by a name, so the
// logs of two runs whose tables live at different addresses compare.
inline std::string nameAddresses(std::string log, const std::vector<std::pair<IODrvWord, std::string>>& names) {
  for (const auto& [address, name] : names) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(address));
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos;) log.replace(at, std::strlen(text), name);
  }
  return log;
}

}  // namespace capture_test
