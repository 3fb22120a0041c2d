#include "dp/master.h"

#include <cstring>

namespace dp {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A bus cycle's least time for one slave in data exchange, bit times: the
// request and the answer on the wire, the slave's Tsdr and TID1.
std::uint32_t exchange_bits(std::size_t in, std::size_t out, std::uint32_t tsdr_bits, std::uint32_t tid1_bits) {
  const std::size_t req = out == 0 ? fdl::SD1_SIZE : out == fdl::SD3_UNIT ? fdl::SD3_SIZE : 9 + out;
  const std::size_t ans = in == 0 ? fdl::SC_SIZE : in == fdl::SD3_UNIT ? fdl::SD3_SIZE : 9 + in;
  return wire_bits(req + ans) + tsdr_bits + tid1_bits;
}

// A positive answer to a request that asks for no data back (Set_Prm,
// Chk_Cfg, Data_Exchange of a slave without inputs): the short
// acknowledgement, or a telegram with NR ("no response data") or OK.
bool acknowledged(const fdl::Telegram& a) {
  if (a.kind == fdl::Kind::short_ack) return true;
  const std::uint8_t f = fdl::function_of(a.fc);
  return a.kind == fdl::Kind::data &&
         (f == static_cast<std::uint8_t>(fdl::Response::nr) || f == static_cast<std::uint8_t>(fdl::Response::ok));
}

}  // namespace

const char* slave_state_name(SlaveState s) {
  switch (s) {
    case SlaveState::unused:
      return "unused";
    case SlaveState::not_started:
      return "not started";
    case SlaveState::wait_diag:
      return "wait for diagnosis";
    case SlaveState::set_prm:
      return "Set_Prm";
    case SlaveState::chk_cfg:
      return "Chk_Cfg";
    case SlaveState::check_diag:
      return "check diagnosis";
    case SlaveState::data_exch:
      return "data exchange";
  }
  return "?";
}

const char* not_started_name(NotStarted r) {
  switch (r) {
    case NotStarted::none:
      return "none";
    case NotStarted::station_address:
      return "station address is no slave address or the master's own";
    case NotStarted::duplicate_station:
      return "an earlier record serves the same station";
    case NotStarted::cfg_octets:
      return "configuration octets do not parse";
    case NotStarted::input_count:
      return "configuration octets' input count differs from ucInputBytes";
    case NotStarted::output_count:
      return "configuration octets' output count differs from ucOutputBytes";
    case NotStarted::user_prm_length:
      return "User_Prm_Data longer than one Set_Prm carries";
  }
  return "?";
}

Master::Master(void* area, Line& line, MasterOptions options)
    : area_(static_cast<ProcessArea*>(area)), line_(line), options_(options) {
  read_header();
}

void Master::read_header() {
  std::memcpy(header_, area_, sizeof header_);
  address_ = area_->ucBusParam2;
  const std::uint32_t code = area_->ulBusParam3;
  const BusTiming* t = timing_for_code(code);
  timing_ = t != nullptr ? *t : *timing_for_code(6);
  timing_.tset = area_->ucBusParam11;
  if (area_->ucBusParam4 != 0) timing_.tsl = area_->ucBusParam4;
  if (options_.tsl > 0) timing_.tsl = static_cast<std::uint16_t>(options_.tsl);
  if (options_.max_tsdr > 0) timing_.max_tsdr = static_cast<std::uint16_t>(options_.max_tsdr);
  if (options_.tqui >= 0) timing_.tqui = static_cast<std::uint8_t>(options_.tqui);
  if (options_.retry_limit >= 0) timing_.retry_limit = static_cast<std::uint8_t>(options_.retry_limit);
  slot_ = timing_.tsl;
  tid1_ = tid1(timing_);
  tid2_ = tid2(timing_);
  retries_ = timing_.retry_limit;
  idle_next_ = tid1_;
}

std::string Master::describe(int i) const {
  const Slot& s = slots_[i];
  std::string m = "record " + std::to_string(i) + ", station " + std::to_string(s.station) + ": ";
  if (s.state != SlaveState::not_started) return m + slave_state_name(s.state);
  m += "not started: ";
  m += not_started_name(s.why);
  if (s.why == NotStarted::input_count || s.why == NotStarted::output_count)
    m += " (octets say " + std::to_string(s.why == NotStarted::input_count ? s.in : s.out) + ", the record " +
         std::to_string(s.why == NotStarted::input_count ? s.in_bytes : s.out_bytes) + ")";
  return m;
}

void Master::start() {
  messages.clear();
  read_header();
  if (timing_for_code(area_->ulBusParam3) == nullptr)
    messages.push_back("baud rate code " + std::to_string(area_->ulBusParam3) + " has no timing; timed as 1.5 Mbit/s");
  if (options_.max_tsdr == 0)
    messages.push_back("max_TSDR 0 is not a valid answer delay; timed as the baud rate's " +
                       std::to_string(timing_.max_tsdr) + " bit times");
  // The slot time the area (or an option) gives is kept as configured; one
  // that ends before max_TSDR times out a slave that answers as late as it
  // is allowed to, which a user sees only as timeouts.
  if (slot_ <= timing_.max_tsdr)
    messages.push_back("slot time " + std::to_string(slot_) + " bit times is not above max_TSDR " +
                       std::to_string(timing_.max_tsdr) +
                       ": a slave that answers as late as max_TSDR allows is timed out");
  std::uint64_t cycle_bits = 0;
  for (int i = 0; i < MAX_MODULES; ++i) {
    ModuleRecord& r = area_->aModule[i];
    load(i, r);
    write_status(slots_[i], r);
    const Slot& s = slots_[i];
    if (s.state == SlaveState::not_started) messages.push_back(describe(i));
    if (s.state != SlaveState::wait_diag) continue;
    const std::string who = "station " + std::to_string(s.station) + ": ";
    if (s.min_tsdr < MIN_TSDR)
      messages.push_back(who + "min_Tsdr " + std::to_string(s.min_tsdr) + " is below " + std::to_string(MIN_TSDR) +
                         " bit times; timed as " + std::to_string(MIN_TSDR) + " (Set_Prm carries it unchanged)");
    if ((s.status_octet & station_status::LOCK_REQ) == 0)
      messages.push_back(who + "the record asks for no Lock_Req; Set_Prm goes without it");
    cycle_bits += exchange_bits(s.in, s.out, tsdr(s.min_tsdr), tid1_);
  }
  // Watchdogs shorter than the bus cycle the net needs at its baud rate.
  const std::uint64_t cycle_us = (bits_to_ns(cycle_bits, timing_.baud) + 999) / 1000;
  for (int i = 0; i < MAX_MODULES; ++i) {
    const Slot& s = slots_[i];
    if (s.state != SlaveState::wait_diag || (s.status_octet & station_status::WD_ON) == 0) continue;
    const std::uint64_t wd_us = 10000ull * s.wd1 * s.wd2;
    if (wd_us < cycle_us)
      messages.push_back("station " + std::to_string(s.station) + ": watchdog " + std::to_string(wd_us / 1000) +
                         " ms is shorter than the bus cycle of " + std::to_string(cycle_us / 1000) + "." +
                         std::to_string(cycle_us % 1000 / 100) + " ms the net needs at " +
                         std::to_string(timing_.baud) + " bit/s");
  }
  // The live list.
  for (std::uint8_t a = 0; a <= MAX_SLAVE_ADDRESS; ++a) {
    live_[a] = false;
    if (a == address_) continue;
    fdl::Telegram t;
    if (!fdl_status_request(t, a, address_)) continue;
    const std::size_t n = fdl::encode(t, tx_, sizeof tx_);
    line_.send(tx_, n, idle_next_);
    idle_next_ = tid1_;
    const std::size_t m = line_.receive(rx_, sizeof rx_, slot_);
    fdl::Telegram reply;
    const fdl::Decoded d = fdl::decode(rx_, m, reply);
    live_[a] = m != 0 && !line_.last_receive_damaged() && d.error == fdl::Error::none && !d.incomplete && d.size == m &&
               reply.kind == fdl::Kind::data && reply.sa == a && reply.da == address_ && !fdl::is_request(reply.fc);
  }
  for (int i = 0; i < MAX_MODULES; ++i) write_status(slots_[i], area_->aModule[i]);
}

bool Master::record_changed(const Slot& s, const ModuleRecord& r) const {
  if (r.ucInUse != s.in_use) return true;
  if (s.in_use != 0xFF) return false;
  const std::uint16_t cfg_len = r.usCfgLen, prm_len = r.usUserPrmLen, ident = r.usIdentNumber;
  return r.ucTag != s.station || ident != s.ident || cfg_len != s.cfg_len || prm_len != s.prm_len ||
         r.ucStationStatus != s.status_octet || r.ucWdFact1 != s.wd1 || r.ucWdFact2 != s.wd2 ||
         r.ucMinTsdr != s.min_tsdr || r.ucInputBytes != s.in_bytes || r.ucOutputBytes != s.out_bytes ||
         std::memcmp(r.abCfg, s.cfg, cfg_len < MODULE_DATA_SIZE ? cfg_len : MODULE_DATA_SIZE) != 0 ||
         std::memcmp(r.abUserPrm, s.prm, prm_len < MODULE_DATA_SIZE ? prm_len : MODULE_DATA_SIZE) != 0;
}

void Master::load(int i, const ModuleRecord& r) {
  Slot& s = slots_[i];
  s.in_use = r.ucInUse;
  s.station = r.ucTag;
  s.ident = r.usIdentNumber;
  s.status_octet = r.ucStationStatus;
  s.wd1 = r.ucWdFact1;
  s.wd2 = r.ucWdFact2;
  s.min_tsdr = r.ucMinTsdr;
  s.in_bytes = r.ucInputBytes;
  s.out_bytes = r.ucOutputBytes;
  s.cfg_len = r.usCfgLen;
  s.prm_len = r.usUserPrmLen;
  std::memcpy(s.cfg, r.abCfg, sizeof s.cfg);
  std::memcpy(s.prm, r.abUserPrm, sizeof s.prm);
  s.why = NotStarted::none;
  s.in = s.out = 0;
  fdl::frame_count_restart(s.fc);
  std::memset(s.diag, 0, sizeof s.diag);
  s.ext_len = 0;
  std::memset(s.last_out, 0, sizeof s.last_out);
  if (s.in_use != 0xFF) {
    s.state = SlaveState::unused;
    return;
  }
  if (s.station > MAX_SLAVE_ADDRESS - 1 || s.station == address_) s.why = NotStarted::station_address;
  for (int j = 0; j < i && s.why == NotStarted::none; ++j)
    if (slots_[j].state != SlaveState::unused && slots_[j].state != SlaveState::not_started &&
        slots_[j].station == s.station)
      s.why = NotStarted::duplicate_station;
  if (s.why == NotStarted::none) {
    const IoCounts c = s.cfg_len > MAX_CFG ? IoCounts{0, 0, CfgError::too_long, 0} : cfg_io_counts(s.cfg, s.cfg_len);
    s.in = c.inputs;
    s.out = c.outputs;
    if (c.error != CfgError::none)
      s.why = NotStarted::cfg_octets;
    else if (c.inputs != s.in_bytes)
      s.why = NotStarted::input_count;
    else if (c.outputs != s.out_bytes)
      s.why = NotStarted::output_count;
    else if (s.prm_len > MAX_USER_PRM)
      s.why = NotStarted::user_prm_length;
  }
  s.state = s.why == NotStarted::none ? SlaveState::wait_diag : SlaveState::not_started;
}

void Master::write_status(const Slot& s, ModuleRecord& r) const {
  if (s.state == SlaveState::unused) return;  // a record not in use is left as it is
  std::uint8_t* p = r.abReserved;
  p[status::STATE] = static_cast<std::uint8_t>(s.state);
  p[status::NOT_STARTED] = static_cast<std::uint8_t>(s.why);
  std::memcpy(p + status::DIAG, s.diag, DIAG_STANDARD);
  p[status::EXT_DIAG_LENGTH] = s.ext_len;
  p[status::LIVE] = s.station < 128 && live_[s.station] ? 1 : 0;
  put32(p + status::REQUESTS, s.n.requests);
  put32(p + status::RETRIES, s.n.retries);
  put32(p + status::TIMEOUTS, s.n.timeouts);
  put32(p + status::FRAME_ERRORS, s.n.frame_errors);
  put32(p + status::TIMES_LOST, s.n.times_lost);
  put32(p + status::DATA_EXCHANGES, s.n.data_exchanges);
  put32(p + status::CYCLE_BITS, static_cast<std::uint32_t>(last_cycle_));
}

// Sends req_ (encoded in tx_) until a valid answer from `expect_sa` is in
// ans_, repeating it with the same frame count bits up to the retry limit.
Master::Outcome Master::transact(Slot& s, std::uint8_t expect_sa) {
  for (std::uint32_t attempt = 0; attempt <= retries_; ++attempt) {
    if (attempt > 0) ++s.n.retries;
    ++s.n.requests;
    line_.send(tx_, tx_n_, idle_next_);
    idle_next_ = tid1_;
    const std::size_t m = line_.receive(rx_, sizeof rx_, slot_);
    if (m == 0) {
      ++s.n.timeouts;
      continue;
    }
    // The port saw a parity or framing error in the answer: whatever its
    // octets say, they are no data.
    if (line_.last_receive_damaged()) {
      ++s.n.frame_errors;
      continue;
    }
    const fdl::Decoded d = fdl::decode(rx_, m, ans_);
    bool ok = d.error == fdl::Error::none && !d.incomplete && d.size == m && ans_.kind != fdl::Kind::token;
    if (ok && ans_.kind == fdl::Kind::data) {
      ok = !fdl::is_request(ans_.fc) && ans_.da == address_ && ans_.sa == expect_sa;
      // A service's answer comes from the SAP asked to the master's SAP.
      if (ok && ans_.has_ssap) ok = ans_.has_dsap && ans_.ssap == req_.dsap && ans_.dsap == req_.ssap;
    }
    if (!ok) {
      ++s.n.frame_errors;
      continue;
    }
    fdl::frame_count_answered(s.fc);
    return Outcome::answered;
  }
  return Outcome::lost;
}

void Master::restart(Slot& s, ModuleRecord& r) {
  s.state = SlaveState::wait_diag;
  fdl::frame_count_restart(s.fc);
  std::memset(r.abInputs, 0, sizeof r.abInputs);
}

void Master::lose(Slot& s, ModuleRecord& r) {
  ++s.n.times_lost;
  restart(s, r);
}

bool Master::take_diag(Slot& s) {
  SlaveDiag d;
  // The diagnosis comes as response data, low or high priority (a slave
  // whose diagnosis changed again may answer DH).
  const std::uint8_t f = fdl::function_of(ans_.fc);
  const bool data =
      f == static_cast<std::uint8_t>(fdl::Response::dl) || f == static_cast<std::uint8_t>(fdl::Response::dh);
  if (ans_.kind != fdl::Kind::data || !data || !parse_slave_diag(ans_.data, ans_.length, d)) return false;
  std::memcpy(s.diag, ans_.data, DIAG_STANDARD);
  s.ext_len = static_cast<std::uint8_t>(d.ext_length);
  return true;
}

void Master::step(int i, ModuleRecord& r) {
  Slot& s = slots_[i];
  // A few requests at most per slave and cycle: the start-up sequence runs
  // on while the slave answers as it should.
  for (int guard = 0; guard < 6; ++guard) {
    const std::uint8_t fcb = fdl::frame_count_bits(s.fc);
    switch (s.state) {
      case SlaveState::wait_diag:
      case SlaveState::check_diag: {
        slave_diag_request(req_, s.station, address_, fcb);
        tx_n_ = fdl::encode(req_, tx_, sizeof tx_);
        if (transact(s, s.station) == Outcome::lost) return lose(s, r);
        if (!take_diag(s)) {
          // No diagnosis in the answer (RS, UE...): the slave is not ready.
          return restart(s, r);
        }
        const std::uint8_t st1 = s.diag[0], st2 = s.diag[1];
        if (s.state == SlaveState::wait_diag) {
          // Locked to another master: wait for it to let go. A slave says
          // so by the master address in octet 4 (255: none) and leaves
          // Master_Lock to the master reading it; a slave that sets the
          // bit itself is believed too.
          if (s.diag[3] != address_ && ((st1 & diag::MASTER_LOCK) != 0 || s.diag[3] != diag::NO_MASTER)) {
            s.diag[0] |= diag::MASTER_LOCK;  // as the status shows it
            return;
          }
          s.state = SlaveState::set_prm;
          continue;
        }
        if ((st2 & diag::PRM_REQ) != 0 || (st1 & (diag::PRM_FAULT | diag::CFG_FAULT)) != 0) return restart(s, r);
        // Not ready, or static diagnosis (no valid data yet): ask again
        // next cycle, as long as the slave reports it.
        if ((st1 & diag::STATION_NOT_READY) != 0 || (st2 & diag::STAT_DIAG) != 0) return;
        s.state = SlaveState::data_exch;
        gc_due_ = true;
        continue;
      }
      case SlaveState::set_prm: {
        SetPrm p;
        p.station_status = s.status_octet;
        p.wd_fact_1 = s.wd1;
        p.wd_fact_2 = s.wd2;
        p.min_tsdr = s.min_tsdr;
        p.ident = s.ident;
        p.group_ident = 0;
        p.user_prm = s.prm;
        p.user_prm_length = s.prm_len;
        set_prm_request(req_, s.station, address_, fcb, p);
        tx_n_ = fdl::encode(req_, tx_, sizeof tx_);
        if (transact(s, s.station) == Outcome::lost) return lose(s, r);
        if (!acknowledged(ans_)) return restart(s, r);
        s.state = SlaveState::chk_cfg;
        continue;
      }
      case SlaveState::chk_cfg: {
        chk_cfg_request(req_, s.station, address_, fcb, s.cfg, s.cfg_len);
        tx_n_ = fdl::encode(req_, tx_, sizeof tx_);
        if (transact(s, s.station) == Outcome::lost) return lose(s, r);
        if (!acknowledged(ans_)) return restart(s, r);
        s.state = SlaveState::check_diag;
        continue;
      }
      case SlaveState::data_exch: {
        // The outputs in one piece, right before the request is encoded.
        std::uint8_t out[MAX_IO];
        std::memcpy(out, r.abOutputs, s.out);
        if (std::memcmp(out, s.last_out, s.out) != 0) {
          operate_wanted_ = true;
          std::memcpy(s.last_out, out, s.out);
        }
        data_exchange_request(req_, s.station, address_, fcb, out, s.out);
        tx_n_ = fdl::encode(req_, tx_, sizeof tx_);
        if (transact(s, s.station) == Outcome::lost) return lose(s, r);
        const std::uint8_t f = ans_.kind == fdl::Kind::data ? fdl::function_of(ans_.fc) : 0xFF;
        const bool dl = f == static_cast<std::uint8_t>(fdl::Response::dl);
        const bool dh = f == static_cast<std::uint8_t>(fdl::Response::dh);
        // A slave without inputs answers SC, NR with no data, or DL/DH with no data.
        const bool nr = f == static_cast<std::uint8_t>(fdl::Response::nr) && ans_.unit_size() == 0;
        const bool sc_ok = s.in == 0 && (ans_.kind == fdl::Kind::short_ack || nr);
        if (!sc_ok && !((dl || dh) && ans_.length == s.in)) {
          // Not an answer to Data_Exchange (RS: the slave lost its
          // parameters) or inputs of another length: start again.
          return restart(s, r);
        }
        // The inputs in one piece, from a whole valid answer.
        if (s.in != 0) std::memcpy(r.abInputs, ans_.data, s.in);
        ++s.n.data_exchanges;
        if (!dh) return;
        s.state = SlaveState::check_diag;
        slave_diag_request(req_, s.station, address_, fdl::frame_count_bits(s.fc));
        tx_n_ = fdl::encode(req_, tx_, sizeof tx_);
        if (transact(s, s.station) == Outcome::lost) return lose(s, r);
        if (!take_diag(s) || (s.diag[1] & diag::PRM_REQ) != 0 || (s.diag[0] & (diag::PRM_FAULT | diag::CFG_FAULT)))
          return restart(s, r);
        if ((s.diag[1] & diag::STAT_DIAG) != 0) {
          // Static diagnosis: the slave has no valid data; its diagnosis is
          // read every cycle until the bit clears, and no data exchanged.
          std::memset(r.abInputs, 0, sizeof r.abInputs);
          return;
        }
        s.state = SlaveState::data_exch;  // read, and on it goes
        return;
      }
      case SlaveState::unused:
      case SlaveState::not_started:
        return;
    }
  }
}

void Master::global_control() {
  GlobalControl gc;
  gc.command = operate_wanted_ ? 0 : control::CLEAR_DATA;
  fdl::Telegram t;
  if (!global_control_request(t, address_, gc)) return;
  const std::size_t n = fdl::encode(t, tx_, sizeof tx_);
  line_.send(tx_, n, idle_next_);
  idle_next_ = tid2_;  // no answer comes: TID2 before the next request
  operate_sent_ = operate_wanted_;
  gc_due_ = false;
}

void Master::cycle() {
  const std::uint64_t begin = line_.now();
  if (std::memcmp(header_, area_, sizeof header_) != 0) {
    // A rebuilt area with another header: new timing, every slave again.
    read_header();
    for (Slot& s : slots_) s.in_use = 0;
  }
  for (int i = 0; i < MAX_MODULES; ++i) {
    ModuleRecord& r = area_->aModule[i];
    Slot& s = slots_[i];
    if (record_changed(s, r)) {
      load(i, r);
      std::memset(r.abInputs, 0, sizeof r.abInputs);
    }
    step(i, r);
  }
  if (gc_due_ || operate_wanted_ != operate_sent_) global_control();
  last_cycle_ = line_.now() - begin;
  for (int i = 0; i < MAX_MODULES; ++i) write_status(slots_[i], area_->aModule[i]);
}

}  // namespace dp
