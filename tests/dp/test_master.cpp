// The DP master on a process area laid out as halvex builds it, with
// simulated slaves on the modeled line: the telegrams it sends, written out
// by hand; the frame count bit across lost and late answers; peers that
// break the rules; records it must not start; a rebuilt area.
#include <cstring>

#include "bus_fixture.h"
#include "host/guarded_memory.h"

namespace {

using dptest::Bus;
using dptest::fc_of;
using dptest::RecordSpec;
using V = std::vector<std::uint8_t>;

// A slave behind a peer that breaks one rule on chosen answers: the answers
// numbered from `first` (counting every answer the slave gives), `count`
// of them.
class Peer : public world::Station {
 public:
  enum class Fault { none, silent, wrong_sa, bad_fcs, late, wrong_ssap };
  Peer(world::DpSlave& s, Fault f, int first, int count) : slave_(s), fault_(f), first_(first), count_(count) {}
  std::uint8_t address() const override { return slave_.address(); }
  std::size_t answer(const dp::fdl::Telegram& req, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                     std::size_t cap, std::uint32_t& delay) override {
    std::size_t n = slave_.answer(req, at, baud, out, cap, delay);
    if (n == 0) return 0;
    const int k = answers_++;
    if (k < first_ || k >= first_ + count_) return n;
    ++broken;
    const std::size_t da_at = out[0] == dp::fdl::SD2 ? 4 : 1;  // DA: after SD2 LE LEr SD2, or SD1 / SD3
    switch (fault_) {
      case Fault::none:
        break;
      case Fault::silent:
        return 0;
      case Fault::wrong_sa:
        if (out[0] != dp::fdl::SC) {
          out[da_at + 1] = static_cast<std::uint8_t>(out[da_at + 1] + 1);  // SA, and the FCS to match
          out[n - 2] = static_cast<std::uint8_t>(out[n - 2] + 1);
        }
        break;
      case Fault::wrong_ssap:
        if (out[0] != dp::fdl::SC && (out[da_at + 1] & 0x80)) {
          out[da_at + 4] = static_cast<std::uint8_t>(out[da_at + 4] + 1);
          out[n - 2] = static_cast<std::uint8_t>(out[n - 2] + 1);
        }
        break;
      case Fault::bad_fcs:
        out[n - 2] ^= 0x01;
        break;
      case Fault::late:
        delay = late_bits;
        break;
    }
    return n;
  }
  int broken = 0;
  std::uint32_t late_bits = 400;

 private:
  world::DpSlave& slave_;
  Fault fault_;
  int first_, count_, answers_ = 0;
};

// Station 3 of the sample net, master 2: the first telegrams it gets, byte
// for byte. Slave_Diag (FCV 0, FCB 1), Set_Prm (FCV 1, FCB 0) with
// Station_Status 88, WD 10/20, min_Tsdr 11, Ident 80 31, Group_Ident 0 and
// the User_Prm_Data 00 0A 00; Chk_Cfg (FCB 1) with 11 21; Slave_Diag (FCB
// 0); Data_Exchange (FCB 1) with two output octets (zero: none written yet), default SAP.
TEST(Master, StartUpTelegramsOctetByOctet) {
  Bus bus(6);
  bus.add(0, RecordSpec{});
  bus.start();
  bus.cycles(1);
  const auto t = bus.sent_to(3);
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(t[0], (V{0x10, 0x03, 0x02, 0x49, 0x4E, 0x16}));  // FDL status request of the live list
  EXPECT_EQ(t[1], (V{0x68, 0x05, 0x05, 0x68, 0x83, 0x82, 0x6D, 0x3C, 0x3E, 0xEC, 0x16}));
  EXPECT_EQ(t[2], (V{0x68, 0x0F, 0x0F, 0x68, 0x83, 0x82, 0x5D, 0x3D, 0x3E, 0x88, 0x0A,
                     0x14, 0x0B, 0x80, 0x31, 0x00, 0x00, 0x0A, 0x00, 0x49, 0x16}));
  EXPECT_EQ(t[3], (V{0x68, 0x07, 0x07, 0x68, 0x83, 0x82, 0x7D, 0x3E, 0x3E, 0x11, 0x21, 0x30, 0x16}));
  EXPECT_EQ(t[4], (V{0x68, 0x05, 0x05, 0x68, 0x83, 0x82, 0x5D, 0x3C, 0x3E, 0xDC, 0x16}));
  EXPECT_EQ(t[5], (V{0x68, 0x05, 0x05, 0x68, 0x03, 0x02, 0x7D, 0x00, 0x00, 0x82, 0x16}));
  EXPECT_EQ(bus.master->state(0), dp::SlaveState::data_exch);
  // Global_Control to every slave after it entered data exchange: Clear_Data
  // while the host has written no outputs.
  const auto gc = bus.sent_to(127);
  ASSERT_FALSE(gc.empty());
  EXPECT_EQ(gc[0], (V{0x68, 0x07, 0x07, 0x68, 0xFF, 0x82, 0x46, 0x3A, 0x3E, 0x02, 0x00, 0x41, 0x16}));
}

// The modeled line's time: TID1 of idle line before every request, the
// slave's Tsdr (never below 11 bits) before its answer, 11 bits a character.
TEST(Master, IdleAndAnswerTimesOnTheModeledLine) {
  Bus bus(6, 1);  // 1.5 Mbit/s: TSET 1, TQUI 0 -> TID1 37
  RecordSpec a;
  a.min_tsdr = 0;  // timed as 11
  RecordSpec b;
  b.station = 4;
  b.min_tsdr = 40;
  bus.add(0, a);
  bus.add(1, b);
  dp::Master& m = bus.start();
  EXPECT_EQ(m.tid1_bits(), 37u);
  bus.cycles(3);
  const std::size_t from = bus.line->log.size();
  bus.cycles(1);
  const auto& log = bus.line->log;
  ASSERT_EQ(log.size() - from, 4u);  // two exchanges, no Global_Control
  const std::uint32_t tsdr[2] = {11, 40};
  for (int k = 0; k < 2; ++k) {
    const auto& req = log[from + 2 * k];
    const auto& ans = log[from + 2 * k + 1];
    ASSERT_TRUE(req.from_master);
    ASSERT_FALSE(ans.from_master);
    EXPECT_EQ(req.bits, 11u * req.octets.size());
    EXPECT_EQ(ans.start - (req.start + req.bits), tsdr[k]) << "slave " << k;
    const auto& before = log[from + 2 * k - 1];
    EXPECT_EQ(req.start - (before.start + before.bits), 37u) << "slave " << k;
  }
  EXPECT_EQ(m.last_cycle_bits(), log.back().start + log.back().bits - (log[from - 1].start + log[from - 1].bits));
}

// The frame count bit across an answer that never comes and one that comes
// after the slot time: the repeat carries the same FCB, the late answer is
// dropped (not taken as the answer to the repeat), the slave answers the
// repeat with its stored answer, and the next new request toggles the bit.
TEST(Master, FrameCountAcrossLostAndLateAnswers) {
  for (Peer::Fault f : {Peer::Fault::silent, Peer::Fault::late}) {
    SCOPED_TRACE(f == Peer::Fault::silent ? "silent" : "late");
    Bus bus(6);
    RecordSpec s;
    bus.rec(0);  // the record, and a slave behind a peer on the line
    dptest::write_record(bus.rec(0), s);
    world::DpSlave slave(dptest::slave_of(s));
    slave.echo = false;
    Peer peer(slave, f, 7, 1);  // answers 0..4 are the live list and the start-up; 5, 6 exchanges
    bus.line->attach(peer);
    bus.start();
    bus.cycles(1);  // start-up and the first exchange (answer 5)
    ASSERT_EQ(bus.master->state(0), dp::SlaveState::data_exch);
    slave.inputs()[0] = 0x11;
    slave.inputs()[1] = 0x22;
    bus.cycles(1);  // answer 6
    bus.rec(0).abOutputs[0] = 0x77;
    const std::size_t from = bus.line->log.size();
    bus.cycles(1);  // answer 7 broken, the repeat answered
    EXPECT_EQ(peer.broken, 1);
    const dp::SlaveCounters& n = bus.master->counters(0);
    EXPECT_EQ(n.timeouts, 1u);
    EXPECT_EQ(n.retries, 1u);
    EXPECT_EQ(n.times_lost, 0u);
    EXPECT_EQ(slave.repeats_answered, 1u);
    std::vector<std::vector<std::uint8_t>> reqs, answers;
    for (std::size_t k = from; k < bus.line->log.size(); ++k)
      (bus.line->log[k].from_master ? reqs : answers).push_back(bus.line->log[k].octets);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], reqs[1]) << "the repeat is the same telegram, FCB and all";
    // Only the repeat's answer came: the line was never idle long enough
    // for the late one, which a slave does not start on a busy line.
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(bus.rec(0).abInputs[0], 0x11);
    EXPECT_EQ(bus.rec(0).abInputs[1], 0x22);
    EXPECT_EQ(slave.outputs()[0], 0x00) << "Clear_Data: the slave keeps its outputs zero";
    bus.cycles(1);
    const auto t = bus.sent_to(3);
    EXPECT_EQ(fc_of(t[t.size() - 1]) ^ fc_of(t[t.size() - 2]), dp::fdl::fc::FCB);
    EXPECT_EQ(bus.master->state(0), dp::SlaveState::data_exch);
    EXPECT_EQ(slave.repeats_answered, 1u);
    EXPECT_EQ(slave.data_exchanges, 4u);
  }
}

// Peers that break the rules, once and for good: an answer from the wrong
// station, with a bad FCS, after the slot time, from the wrong SAP. Once:
// one repeat, the data exchange goes on with the right inputs. For good:
// after the retry limit the slave is lost, its inputs zero, and the master
// starts its sequence again; the other slave's exchange goes on.
TEST(Master, PeersThatBreakTheRules) {
  struct Row {
    const char* name;
    Peer::Fault fault;
    int breaks_at;  // the first broken answer: 6 the second Data_Exchange, 1 the first Slave_Diag
    bool frame_error;
    std::uint32_t lost;  // in three cycles, broken for good
  } rows[] = {
      {"wrong SA", Peer::Fault::wrong_sa, 6, true, 2},
      {"bad FCS", Peer::Fault::bad_fcs, 6, true, 2},
      {"after the slot time", Peer::Fault::late, 6, false, 2},
      {"silent", Peer::Fault::silent, 6, false, 2},
      {"wrong SSAP on Slave_Diag", Peer::Fault::wrong_ssap, 1, true, 3},
  };
  for (const Row& row : rows) {
    for (int count : {1, 1000}) {
      SCOPED_TRACE(std::string(row.name) + (count == 1 ? ", once" : ", for good"));
      Bus bus(6);
      RecordSpec s;
      dptest::write_record(bus.rec(0), s);
      world::DpSlave slave(dptest::slave_of(s));
      slave.echo = false;
      slave.inputs()[0] = 0xC3;
      Peer peer(slave, row.fault, row.breaks_at, count);
      bus.line->attach(peer);
      RecordSpec other;
      other.station = 9;
      world::DpSlave* good = bus.add(1, other);
      good->echo = false;
      good->inputs()[1] = 0x3C;
      dp::Master& m = bus.start();
      bus.cycles(3);
      const dp::SlaveCounters& n = m.counters(0);
      const std::uint32_t limit = m.timing().retry_limit;
      EXPECT_EQ(n.retries, count == 1 ? 1u : row.lost * limit);
      EXPECT_EQ(row.frame_error ? n.frame_errors : n.timeouts, count == 1 ? 1u : row.lost * (1u + limit));
      EXPECT_EQ(row.frame_error ? n.timeouts : n.frame_errors, 0u);
      EXPECT_EQ(n.times_lost, count == 1 ? 0u : row.lost);
      EXPECT_EQ(m.state(0), count == 1 ? dp::SlaveState::data_exch : dp::SlaveState::wait_diag);
      EXPECT_EQ(bus.rec(0).abInputs[0], count == 1 ? 0xC3 : 0x00);
      EXPECT_EQ(bus.rec(0).abReserved[dp::status::STATE], static_cast<std::uint8_t>(m.state(0)));
      EXPECT_EQ(bus.counter(0, dp::status::TIMES_LOST), n.times_lost);
      // The other slave never noticed.
      EXPECT_EQ(m.state(1), dp::SlaveState::data_exch);
      EXPECT_EQ(m.counters(1).retries, 0u);
      EXPECT_EQ(bus.rec(1).abInputs[1], 0x3C);
      EXPECT_EQ(bus.rec(1).abInputs[0], 0x00) << "no other slave's bytes";
    }
  }
}

// The line's side of a late answer: an answer whose first character comes
// after the slot time is not returned by that receive, and when it is on
// the wire before the next request, that request's receive does not return
// it either: only the answer to the request just sent.
TEST(ModeledLine, LateAnswerNeverReturnedForTheNextRequest) {
  RecordSpec s;
  world::DpSlave slave(dptest::slave_of(s));
  Peer peer(slave, Peer::Fault::late, 0, 1);
  peer.late_bits = 200;
  world::ModeledLine line(1500000);
  line.attach(peer);
  std::uint8_t tx[dp::fdl::MAX_TELEGRAM], rx[dp::fdl::MAX_TELEGRAM];
  dp::fdl::Telegram t;
  ASSERT_TRUE(dp::fdl_status_request(t, 3, 2));
  const std::size_t n = dp::fdl::encode(t, tx, sizeof tx);
  line.send(tx, n, 37);
  const std::uint64_t end = line.now();
  EXPECT_EQ(line.receive(rx, sizeof rx, 100), 0u);
  EXPECT_EQ(line.now(), end + 100);
  // The next request waits for a quiet line: the late answer (6 octets from
  // end + 200) goes first, then 300 bits of idle line.
  line.send(tx, n, 300);
  ASSERT_EQ(line.log.size(), 3u);
  EXPECT_FALSE(line.log[1].from_master);
  EXPECT_EQ(line.log[1].start, end + 200);
  EXPECT_EQ(line.log[2].start, end + 200 + 66 + 300);
  // This request's answer, on time, is what comes back.
  ASSERT_EQ(line.receive(rx, sizeof rx, 100), 6u);
  EXPECT_EQ(line.log.size(), 4u);
  EXPECT_EQ(line.log[3].start, line.log[2].start + line.log[2].bits + 11);
}

// Records the master does not start, each with its reason in the status,
// the slave never addressed; the good record beside them goes on.
TEST(Master, RecordsItDoesNotStart) {
  struct Row {
    const char* name;
    RecordSpec record;
    dp::NotStarted why;
  };
  RecordSpec in_count, out_count, bad_cfg, too_high, own, duplicate, long_prm;
  in_count.in = 3;             // 11 says 2 input octets
  out_count.out = 1;           // 21 says 2 output octets
  bad_cfg.cfg = {0xC1, 0x01};  // special format: two length octets announced, one there
  too_high.station = 126;
  own.station = 2;
  duplicate.station = 9;  // record 0 serves station 9 already
  long_prm.user_prm.assign(dp::MAX_USER_PRM + 1, 0);
  const Row rows[] = {
      {"input count", in_count, dp::NotStarted::input_count},
      {"output count", out_count, dp::NotStarted::output_count},
      {"configuration octets", bad_cfg, dp::NotStarted::cfg_octets},
      {"station 126", too_high, dp::NotStarted::station_address},
      {"the master's own address", own, dp::NotStarted::station_address},
      {"duplicate station", duplicate, dp::NotStarted::duplicate_station},
      {"User_Prm_Data too long", long_prm, dp::NotStarted::user_prm_length},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bus bus(6);
    RecordSpec good;
    good.station = 9;
    bus.add(0, good);
    // (a second slave at station 9 would take record 0's requests too)
    world::DpSlave* slave = bus.add(1, row.record, row.why != dp::NotStarted::duplicate_station);
    dp::Master& m = bus.start();
    bus.cycles(2);
    EXPECT_EQ(m.state(1), dp::SlaveState::not_started);
    EXPECT_EQ(m.not_started(1), row.why);
    EXPECT_EQ(bus.rec(1).abReserved[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::not_started));
    EXPECT_EQ(bus.rec(1).abReserved[dp::status::NOT_STARTED], static_cast<std::uint8_t>(row.why));
    EXPECT_EQ(m.counters(1).requests, 0u);
    if (slave != nullptr) {
      EXPECT_EQ(slave->state(), world::DpSlave::State::wait_prm);
    }
    bool said = false;
    for (const std::string& msg : m.messages) said |= msg.find(dp::not_started_name(row.why)) != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(m.state(0), dp::SlaveState::data_exch);
  }
}

// Global_Control: Clear_Data while no outputs were written, Operate once
// the host writes outputs (seen in the area, or said by outputs_written),
// and the slave applies its outputs only then.
TEST(Master, GlobalControlClearDataThenOperate) {
  for (bool told : {false, true}) {
    SCOPED_TRACE(told ? "told by the host" : "seen in the area");
    Bus bus(6);
    world::DpSlave* s = bus.add(0, RecordSpec{});
    dp::Master& m = bus.start();
    bus.cycles(2);
    auto commands = [&] {
      std::vector<std::uint8_t> v;
      for (const auto& t : bus.sent_to(127))
        if (t.size() == 13 && t[7] == dp::sap::GLOBAL_CONTROL) v.push_back(t[9]);
      return v;
    };
    EXPECT_EQ(commands(), V{dp::control::CLEAR_DATA});
    EXPECT_TRUE(s->clear_data());
    bus.cycles(2);
    EXPECT_EQ(commands().size(), 1u) << "nothing changed: no further Global_Control";
    if (told)
      m.outputs_written();
    else
      bus.rec(0).abOutputs[1] = 0x42;
    bus.cycles(2);
    EXPECT_EQ(commands(), (V{dp::control::CLEAR_DATA, 0x00}));
    EXPECT_TRUE(m.operating());
    EXPECT_FALSE(s->clear_data());
    bus.rec(0).abOutputs[1] = 0x43;
    bus.cycles(1);
    EXPECT_EQ(s->outputs()[1], 0x43);
  }
}

// A slave that asks for its diagnosis (DH): the master reads Slave_Diag
// right after the exchange, keeps the inputs of the DH answer, and goes on.
TEST(Master, HighPriorityAnswerFetchesTheDiagnosis) {
  Bus bus(6);
  world::DpSlave* s = bus.add(0, RecordSpec{});
  s->echo = false;
  s->inputs()[0] = 0x5C;
  dp::Master& m = bus.start();
  bus.cycles(2);
  const std::size_t from = bus.line->log.size();
  s->raise_diag();
  bus.cycles(1);
  const auto& log = bus.line->log;
  ASSERT_EQ(log.size() - from, 4u);
  EXPECT_EQ(log[from + 1].octets[6] & 0x0F, static_cast<int>(dp::fdl::Response::dh));
  EXPECT_EQ(log[from + 2].octets[7], dp::sap::SLAVE_DIAG);
  EXPECT_EQ(m.state(0), dp::SlaveState::data_exch);
  EXPECT_EQ(bus.rec(0).abInputs[0], 0x5C);
  EXPECT_EQ(bus.rec(0).abReserved[dp::status::DIAG + 1], dp::diag::STATUS2_ONE | dp::diag::WD_ON);
  EXPECT_EQ(bus.rec(0).abReserved[dp::status::DIAG + 3], 2) << "locked to master 2";
  bus.cycles(1);
  EXPECT_EQ(log.size() - from, 6u) << "one exchange, no further diagnosis";
  EXPECT_EQ(m.counters(0).data_exchanges, 4u);
}
// Records holding the largest lengths their fields allow, in an area with
// no accessible byte after it or before it: the master reads and writes
// inside the area only (a stray access faults).
TEST(Master, StaysInsideTheArea) {
  for (GuardedMemory::Edge edge : {GuardedMemory::GuardAfter, GuardedMemory::GuardBefore}) {
    GuardedMemory mem(sizeof(ProcessArea), edge);
    auto* area = reinterpret_cast<ProcessArea*>(mem.data());
    std::memset(area, 0, sizeof *area);
    area->ucBusParam2 = 2;
    area->ulBusParam3 = 9;
    for (int i = 0; i < MAX_MODULES; ++i) {
      ModuleRecord& r = area->aModule[i];
      std::memset(&r, 0xFF, sizeof r);
      r.ucTag = static_cast<std::uint8_t>(i % 2 == 0 ? 125 - i / 2 : 0xFF);
    }
    // One record that starts, at the very end of the area.
    dptest::write_record(area->aModule[MAX_MODULES - 1], RecordSpec{});
    RecordSpec top;
    top.station = 3;
    world::ModeledLine line(12000000);
    world::DpSlave slave(dptest::slave_of(top));
    line.attach(slave);
    dp::Master m(area, line);
    m.start();
    for (int k = 0; k < 3; ++k) m.cycle();
    EXPECT_EQ(m.state(MAX_MODULES - 1), dp::SlaveState::data_exch);
    EXPECT_EQ(m.state(0), dp::SlaveState::not_started);
    EXPECT_EQ(area->aModule[MAX_MODULES - 1].abReserved[dp::status::STATE],
              static_cast<std::uint8_t>(dp::SlaveState::data_exch));
  }
}
// What the area does not carry comes from the baud rate's defaults, each
// overridable: a slot time above 255, the retry limit, TQUI (in TID1), and
// a max_TSDR of 0, reported and replaced by the default; a slot time that
// ends before max_TSDR is kept and reported.
TEST(Master, OptionsOverTheDefaults) {
  struct Row {
    dp::MasterOptions o;
    std::uint32_t slot, retries, tid1;
    bool max_tsdr_reported, slot_reported;
  } rows[] = {
      {{}, 300, 1, 37, false, false},                // 1.5 Mbit/s defaults, TSET 1 from the header
      {{600, -1, -1, 3}, 600, 3, 37, false, false},  // TSL above 255, three retries
      {{-1, 0, 5, -1}, 300, 1, 42, true, false},     // max_TSDR 0, TQUI 5
      {{150, -1, -1, -1}, 150, 1, 37, false, true},  // TSL 150, not above max_TSDR 150
      {{151, -1, -1, -1}, 151, 1, 37, false, false},
  };
  for (const Row& row : rows) {
    Bus bus(6, 1);
    world::DpSlave* s = bus.add(0, RecordSpec{});
    dp::Master& m = bus.start(row.o);
    EXPECT_EQ(m.slot_bits(), row.slot);
    EXPECT_EQ(m.tid1_bits(), row.tid1);
    EXPECT_EQ(m.timing().max_tsdr, 150u);
    bool reported = false;
    for (const std::string& msg : m.messages) reported |= msg.find("max_TSDR 0") != std::string::npos;
    EXPECT_EQ(reported, row.max_tsdr_reported);
    reported = false;
    for (const std::string& msg : m.messages)
      reported |= msg ==
                  "slot time 150 bit times is not above max_TSDR 150: a slave that answers as late as "
                  "max_TSDR allows is timed out";
    EXPECT_EQ(reported, row.slot_reported);
    bus.cycles(2);  // (the second without Global_Control: TID1, not TID2, before the next request)
    s->faults().silent = true;
    const std::uint64_t t0 = bus.line->now();
    bus.cycles(1);
    EXPECT_EQ(m.counters(0).retries, row.retries);
    EXPECT_EQ(m.counters(0).timeouts, row.retries + 1);
    // The cycle: TID1 after the last answer, then each try a request (SD2,
    // 9 + 2 octets) and the slot time; a repeat goes as the slot time ends,
    // the line having been idle longer than TID1.
    EXPECT_EQ(bus.line->now() - t0, row.tid1 + (row.retries + 1) * (11u * 11u + row.slot));
  }
}
// A slave locked to another master: Slave_Diag shows Master_Lock and that
// master's address; no Set_Prm goes out until the lock is gone (here the
// other master's 10 ms watchdog runs out), then the sequence runs.
TEST(Master, WaitsWhileTheSlaveIsLockedToAnotherMaster) {
  Bus bus(6);
  world::DpSlave* s = bus.add(0, RecordSpec{});
  // Master 7 parameterises the slave first: Lock_Req, WD_On, 10 ms.
  dp::SetPrm p;
  p.station_status = dp::station_status::LOCK_REQ | dp::station_status::WD_ON;
  p.wd_fact_1 = 1;
  p.wd_fact_2 = 1;
  p.ident = 0x8031;
  const std::uint8_t prm[3] = {0x00, 0x0A, 0x00};
  p.user_prm = prm;
  p.user_prm_length = 3;
  dp::fdl::Telegram t;
  ASSERT_TRUE(dp::set_prm_request(t, 3, 7, dp::fdl::FCB_FIRST, p));
  std::uint8_t out[dp::fdl::MAX_TELEGRAM];
  std::uint32_t delay = 0;
  s->answer(t, 0, 1500000, out, sizeof out, delay);
  ASSERT_EQ(s->master(), 7);
  dp::Master& m = bus.start();
  // The live list took longer than the watchdog: start again with the lock fresh.
  s->answer(t, bus.line->now(), 1500000, out, sizeof out, delay);
  bus.cycles(1);
  EXPECT_EQ(m.state(0), dp::SlaveState::wait_diag);
  EXPECT_NE(bus.rec(0).abReserved[dp::status::DIAG] & dp::diag::MASTER_LOCK, 0);
  EXPECT_EQ(bus.rec(0).abReserved[dp::status::DIAG + 3], 7);
  for (const auto& tg : bus.sent_to(3)) EXPECT_FALSE(tg.size() > 7 && tg[7] == dp::sap::SET_PRM);
  // 10 ms at 1.5 Mbit/s: 15,000 bit times without master 7.
  const std::uint64_t until = bus.line->now() + 15500;
  while (bus.line->now() < until) bus.cycles(1);
  bus.cycles(1);
  EXPECT_EQ(m.state(0), dp::SlaveState::data_exch);
  EXPECT_EQ(s->master(), 2);
}
}  // namespace
