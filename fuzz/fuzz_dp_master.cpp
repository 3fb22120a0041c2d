// The DP master in data exchange, answered by the fuzz input. A process area
// with four slaves (inputs and outputs, inputs only, outputs only, a longer
// module list) is brought into data exchange with simulated slaves on the
// modeled line; from then on the input decides each answer, one request at
// a time: the simulated slave's own answer, raw octets (any bytes), silence
// or a late answer, or a well-formed answer carrying any function and data.
//
// The oracle compares the whole area at every telegram the master sends and
// after each cycle: between two requests only the record of the station that
// was just asked may change, and only its abInputs and abReserved; when the
// cycle ends each record in use gets its status written, so a record that
// was not asked in the cycle changes only its cycle time there. The header,
// every other record, abOutputs, abCfg and abUserPrm never change. After each
// cycle a record's status agrees with the master, its counters hold
// together, and its inputs are zero unless it is in data exchange.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dp/fdl.h"
#include "dp/master.h"
#include "world/dp_slave.h"

namespace {

// A failed check names its line before it aborts.
void fail(int line) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? void() : fail(__LINE__))

struct SlaveSetup {
  std::uint8_t station;
  std::vector<std::uint8_t> cfg;
  std::uint8_t in, out;
};
// 0x11: 2 input octets, 0x21: 2 output octets, 0x13: 4 inputs, 0x20: 1 output,
// 0x31: 2 in and 2 out consistent.
const SlaveSetup kSlaves[] = {
    {3, {0x11, 0x21}, 2, 2},
    {4, {0x13}, 4, 0},
    {7, {0x20}, 0, 1},
    {12, {0x31, 0x11, 0x21}, 4, 4},
};
constexpr int kCount = sizeof kSlaves / sizeof kSlaves[0];

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// The fuzz line: every telegram goes through the modeled line (so the
// simulated slaves and the clock go on as they would), and while `fuzzing`
// the input replaces what comes back.
class FuzzLine : public dp::Line {
 public:
  FuzzLine(world::ModeledLine& inner, Input& in) : inner_(inner), in_(in) {}
  std::uint64_t now() const override { return inner_.now(); }
  std::uint32_t baud() const override { return inner_.baud(); }
  void send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) override {
    if (on_send) on_send(octets, n);
    have_req_ = dp::fdl::decode(octets, n, req_).error == dp::fdl::Error::none;
    inner_.send(octets, n, idle_bits);
  }
  std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) override {
    std::uint8_t own[dp::fdl::MAX_TELEGRAM];
    const std::size_t m = inner_.receive(own, sizeof own, slot_bits);
    const std::uint8_t c = fuzzing && !in_.empty() ? in_.byte() : 0;
    switch (c & 3) {
      case 0:  // the simulated slave's own answer
        break;
      case 1: {  // raw octets
        std::size_t k = in_.byte();
        if (c & 4) k += 256;
        if (k > cap) k = cap;
        std::size_t got = 0;
        while (got < k && !in_.empty()) buf[got++] = in_.byte();
        return got;
      }
      case 2:  // nothing within the slot (what comes later is dropped)
        return 0;
      case 3:
        if (!have_req_) break;
        return made_answer(c, buf, cap);
    }
    if (m > cap) return 0;
    std::memcpy(buf, own, m);
    return m;
  }
  bool fuzzing = false;
  void (*on_send)(const std::uint8_t*, std::size_t) = nullptr;

 private:
  // A telegram the framing accepts, to the master from the station asked,
  // with the SAPs mirrored, any function and data; flag bits may spoil the
  // addresses or the SAPs.
  std::size_t made_answer(std::uint8_t c, std::uint8_t* buf, std::size_t cap) {
    dp::fdl::Telegram t;
    if (c & 0x80) {
      t.kind = dp::fdl::Kind::short_ack;
    } else {
      t.kind = dp::fdl::Kind::data;
      t.da = (c & 0x08) ? in_.byte() & 0x7F : req_.sa;
      t.sa = (c & 0x10) ? in_.byte() & 0x7F : req_.da;
      t.fc = in_.byte() & 0x3F;
      if (req_.has_dsap && !(c & 0x20)) {
        t.has_dsap = t.has_ssap = true;
        t.dsap = req_.ssap;
        t.ssap = req_.dsap;
      }
      std::size_t len = in_.byte();
      const std::size_t room = dp::fdl::MAX_UNIT - t.unit_size();
      if (len > room) len = room;
      t.length = static_cast<std::uint8_t>(len);
      for (std::size_t i = 0; i < len; ++i) t.data[i] = in_.byte();
      t.long_form = (c & 0x40) != 0 && t.unit_size() == 8;
    }
    return dp::fdl::encode(t, buf, cap);
  }

  world::ModeledLine& inner_;
  Input& in_;
  dp::fdl::Telegram req_;
  bool have_req_ = false;
};

// The run's state, for the line's send hook.
struct Run {
  ProcessArea* area = nullptr;
  ProcessArea* before = nullptr;
  int record_of[128];
  int asked = -1;  // the record whose station the last request went to
  bool asked_in_cycle[MAX_MODULES] = {};
};
Run run;

// Compares the area with the snapshot: `open` is the record whose abInputs
// and abReserved may differ; at a cycle's end `cycle_end` lets each record
// asked in the cycle differ in abReserved, and every other record in use in
// its cycle time.
void compare(int open, bool cycle_end) {
  const auto* a = reinterpret_cast<const std::uint8_t*>(run.area);
  const auto* b = reinterpret_cast<const std::uint8_t*>(run.before);
  if (std::memcmp(a, b, sizeof(ProcessArea)) == 0) return;
  const std::size_t head = offsetof(ProcessArea, aModule);
  check(std::memcmp(a, b, head) == 0);
  for (int i = 0; i < MAX_MODULES; ++i) {
    const ModuleRecord& r = run.area->aModule[i];
    const ModuleRecord& q = run.before->aModule[i];
    if (std::memcmp(&r, &q, sizeof r) == 0) continue;
    const std::size_t res = offsetof(ModuleRecord, abReserved), inp = offsetof(ModuleRecord, abInputs);
    const auto* x = reinterpret_cast<const std::uint8_t*>(&r);
    const auto* y = reinterpret_cast<const std::uint8_t*>(&q);
    // Everything before abReserved and after abInputs is the host's.
    check(std::memcmp(x, y, res) == 0);
    check(std::memcmp(x + inp + MODULE_DATA_SIZE, y + inp + MODULE_DATA_SIZE, sizeof r - inp - MODULE_DATA_SIZE) == 0);
    const bool inputs_open = i == open;
    const bool status_open = i == open || (cycle_end && run.asked_in_cycle[i]);
    if (!inputs_open) check(std::memcmp(r.abInputs, q.abInputs, MODULE_DATA_SIZE) == 0);
    if (!status_open) {
      const std::size_t cb = dp::status::CYCLE_BITS;
      if (cycle_end) {
        check(r.ucInUse == 0xFF);
        check(std::memcmp(r.abReserved, q.abReserved, cb) == 0);
        check(std::memcmp(r.abReserved + cb + 4, q.abReserved + cb + 4, MODULE_DATA_SIZE - cb - 4) == 0);
      } else {
        check(std::memcmp(r.abReserved, q.abReserved, MODULE_DATA_SIZE) == 0);
      }
    }
  }
}

void on_send(const std::uint8_t* octets, std::size_t n) {
  compare(run.asked, false);
  std::memcpy(run.before, run.area, sizeof(ProcessArea));
  run.asked = -1;
  if (n >= 4) {
    const std::uint8_t da = (octets[0] == dp::fdl::SD2 && n >= 6 ? octets[4] : octets[1]) & 0x7F;
    if (da < 128) run.asked = run.record_of[da];
    if (run.asked >= 0) run.asked_in_cycle[run.asked] = true;
  }
}

std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void after_cycle(const dp::Master& m) {
  compare(run.asked, true);
  for (int i = 0; i < kCount; ++i) {
    const ModuleRecord& r = run.area->aModule[i];
    const std::uint8_t* s = r.abReserved;
    check(s[dp::status::STATE] == static_cast<std::uint8_t>(m.state(i)));
    const dp::SlaveCounters& c = m.counters(i);
    check(get32(s + dp::status::REQUESTS) == c.requests && get32(s + dp::status::DATA_EXCHANGES) == c.data_exchanges);
    check(c.data_exchanges <= c.requests && c.retries <= c.requests && c.timeouts + c.frame_errors <= c.requests);
    if (m.state(i) != dp::SlaveState::data_exch) {
      static const std::uint8_t zero[MODULE_DATA_SIZE] = {};
      check(std::memcmp(r.abInputs, zero, MODULE_DATA_SIZE) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto area = std::make_unique<ProcessArea>();
  static auto before = std::make_unique<ProcessArea>();
  std::memset(area.get(), 0, sizeof(ProcessArea));
  area->ucBusParam2 = 2;
  area->ulBusParam3 = 6;  // 1.5 Mbit/s
  area->ucBusParam11 = 1;
  run = Run{};
  run.area = area.get();
  run.before = before.get();
  for (int& r : run.record_of) r = -1;

  world::ModeledLine inner(dp::timing_for_code(6)->baud);
  inner.keep_log = false;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  for (int i = 0; i < kCount; ++i) {
    const SlaveSetup& s = kSlaves[i];
    ModuleRecord& r = area->aModule[i];
    r.ucInUse = 0xFF;
    r.ucTag = s.station;
    r.usIdentNumber = static_cast<std::uint16_t>(0x8000 + s.station);
    r.ucStationStatus = 0x88;
    r.ucLockReq = 1;
    r.ucWdFact1 = 10;
    r.ucWdFact2 = 20;
    r.ucMinTsdr = 11;
    r.ucInputBytes = s.in;
    r.ucOutputBytes = s.out;
    r.usCfgLen = static_cast<std::uint16_t>(s.cfg.size());
    std::memcpy(r.abCfg, s.cfg.data(), s.cfg.size());
    r.usUserPrmLen = 3;
    r.abUserPrm[1] = 0x0A;
    run.record_of[s.station] = i;
    world::DpSlaveConfig c;
    c.station = s.station;
    c.ident = r.usIdentNumber;
    c.cfg = s.cfg;
    c.user_prm = {0x00, 0x0A, 0x00};
    c.inputs = s.in;
    c.outputs = s.out;
    slaves.push_back(std::make_unique<world::DpSlave>(c));
    inner.attach(*slaves.back());
  }

  Input in{data, size};
  FuzzLine line(inner, in);
  dp::Master m(area.get(), line);
  m.start();
  for (int k = 0; k < 8; ++k) m.cycle();
  for (int i = 0; i < kCount; ++i) check(m.state(i) == dp::SlaveState::data_exch);

  line.fuzzing = true;
  line.on_send = on_send;
  for (int k = 0; k < 64 && !in.empty(); ++k) {
    // The host may write an output octet before the cycle.
    const std::uint8_t o = in.byte();
    if (o & 1) {
      ModuleRecord& r = area->aModule[(o >> 1) % kCount];
      if (r.ucOutputBytes != 0) r.abOutputs[(o >> 3) % r.ucOutputBytes] ^= in.byte();
    }
    std::memcpy(before.get(), area.get(), sizeof(ProcessArea));
    run.asked = -1;
    std::memset(run.asked_in_cycle, 0, sizeof run.asked_in_cycle);
    m.cycle();
    after_cycle(m);
  }
  line.on_send = nullptr;
  return 0;
}
