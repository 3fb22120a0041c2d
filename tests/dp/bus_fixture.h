// A process area laid out as halvex builds it, a master on it, and
// simulated slaves on a modeled line, for the master's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dp/master.h"
#include "world/dp_slave.h"

namespace dptest {

inline std::vector<std::uint8_t> octets(const char* p, std::size_t n) {
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p),
                                   reinterpret_cast<const std::uint8_t*>(p) + n);
}

// A slave with the sample net's station 3 as its defaults.
struct RecordSpec : world::DpSlaveSetup {
  RecordSpec() {
    station = 3;
    ident = 0x8031;
    cfg = octets("\x11\x21", 2);
    user_prm = octets("\x00\x0A\x00", 3);
    in = 2;
    out = 2;
  }
};

using world::write_record;
inline world::DpSlaveConfig slave_of(const RecordSpec& s) { return world::slave_config(s); }

// The header: master address 2, the baud rate code, TSET 1, TSL 0 (default).
struct Bus {
  std::unique_ptr<ProcessArea> area = std::make_unique<ProcessArea>();
  std::unique_ptr<world::ModeledLine> line;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  std::unique_ptr<dp::Master> master;

  explicit Bus(std::uint32_t code = 6, std::uint8_t tset = 1) {
    area->ucBusParam2 = 2;
    area->ulBusParam3 = code;
    area->ucBusParam11 = tset;
    line = std::make_unique<world::ModeledLine>(dp::timing_for_code(code)->baud);
  }
  // Record i and, unless `no_slave`, its simulated slave on the line.
  world::DpSlave* add(int i, const RecordSpec& s, bool with_slave = true) {
    write_record(area->aModule[i], s);
    if (!with_slave) return nullptr;
    slaves.push_back(std::make_unique<world::DpSlave>(slave_of(s)));
    line->attach(*slaves.back());
    return slaves.back().get();
  }
  dp::Master& start(dp::MasterOptions o = {}) {
    master = std::make_unique<dp::Master>(area.get(), *line, o);
    master->start();
    return *master;
  }
  void cycles(int n) {
    for (int k = 0; k < n; ++k) master->cycle();
  }
  ModuleRecord& rec(int i) { return area->aModule[i]; }
  std::uint32_t counter(int i, std::size_t at) {
    const std::uint8_t* p = rec(i).abReserved + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  // The master's telegrams to a station (DA without the extension bit), in order.
  std::vector<std::vector<std::uint8_t>> sent_to(std::uint8_t station) const {
    std::vector<std::vector<std::uint8_t>> v;
    for (const auto& e : line->log) {
      if (!e.from_master || e.octets.size() < 6) continue;
      const std::uint8_t da = e.octets[0] == 0x68 ? e.octets[4] : e.octets[1];
      if ((da & 0x7F) == station) v.push_back(e.octets);
    }
    return v;
  }
};

// The FC octet of a master's telegram.
inline std::uint8_t fc_of(const std::vector<std::uint8_t>& t) { return t[0] == 0x68 ? t[6] : t[3]; }

// A line the test keeps (the fixture's modeled line) handed to a master
// that owns its line (dp::HostMaster).
class Borrowed : public dp::Line {
 public:
  explicit Borrowed(dp::Line& l) : l_(l) {}
  std::uint64_t now() const override { return l_.now(); }
  void send(const std::uint8_t* o, std::size_t n, std::uint32_t idle) override { l_.send(o, n, idle); }
  std::size_t receive(std::uint8_t* b, std::size_t cap, std::uint32_t slot) override {
    return l_.receive(b, cap, slot);
  }
  std::uint32_t baud() const override { return l_.baud(); }

 private:
  dp::Line& l_;
};

}  // namespace dptest
