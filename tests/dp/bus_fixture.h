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

struct RecordSpec {
  std::uint8_t station = 3;
  std::uint16_t ident = 0x8031;
  std::vector<std::uint8_t> cfg = octets("\x11\x21", 2);
  std::vector<std::uint8_t> user_prm = octets("\x00\x0A\x00", 3);
  std::uint8_t in = 2, out = 2;  // ucInputBytes, ucOutputBytes
  std::uint8_t status = 0x88, wd1 = 10, wd2 = 20, min_tsdr = 11;
};

// The record as halvex's IODrvFctConfigureDevice writes it.
inline void write_record(ModuleRecord& r, const RecordSpec& s) {
  std::memset(&r, 0, sizeof r);
  r.ucInUse = 0xFF;
  r.ucTag = s.station;
  r.usIdentNumber = s.ident;
  r.ucStationStatus = s.status;
  r.ucLockReq = (s.status & 0x80) ? 1 : 0;
  r.ucWdFact1 = s.wd1;
  r.ucWdFact2 = s.wd2;
  r.ucMinTsdr = s.min_tsdr;
  r.ucInputBytes = s.in;
  r.ucOutputBytes = s.out;
  r.usCfgLen = static_cast<std::uint16_t>(s.cfg.size());
  std::memcpy(r.abCfg, s.cfg.data(), s.cfg.size());
  r.usUserPrmLen = static_cast<std::uint16_t>(s.user_prm.size());
  if (!s.user_prm.empty()) std::memcpy(r.abUserPrm, s.user_prm.data(), s.user_prm.size());
}

inline world::DpSlaveConfig slave_of(const RecordSpec& s) {
  world::DpSlaveConfig c;
  c.station = s.station;
  c.ident = s.ident;
  c.cfg = s.cfg;
  c.user_prm = s.user_prm;
  c.inputs = s.in;
  c.outputs = s.out;
  return c;
}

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

}  // namespace dptest
