/*
 * Simulates DP slaves answering a master over a line whose time is counted in bit times. Free
 * helpers turn a net line's slave or a hand setup into a slave configuration or a cleared and
 * filled module record. DpSlave::answer puts the configured faults (silence, dropouts, late
 * answers, a spoiled check octet) on top of answer_plain. answer_plain runs the watchdog and the
 * frame count bit, then calls respond, which steps the Wait_Prm, Wait_Cfg and Data_Exch state
 * machine per service. ModeledLine::send puts the master's telegram on the wire and offers it to
 * the addressed stations, keeping one answer pending; receive delivers it if it starts within the
 * slot time, and otherwise a later send puts it on the wire first.
 */
#include "world/dp_slave.h"

#include <algorithm>
#include <cstring>

#include "dp/timing.h"
#include "world/profibus_net.h"

namespace world {

using dp::fdl::Telegram;

// Byte counts are the bit counts divided by 8, rounded down (inBits 20 gives 2 bytes), and capped
// at dp::MAX_IO so the slave's fixed input and output arrays always hold them.
DpSlaveConfig slave_config(const NetSlave& s) {
  DpSlaveConfig c;
  c.station = static_cast<std::uint8_t>(s.station);
  c.ident = s.ident;
  c.cfg = s.cfg;
  c.user_prm = s.userPrm;
  c.inputs = std::min<std::size_t>(s.inBits / 8, dp::MAX_IO);
  c.outputs = std::min<std::size_t>(s.outBits / 8, dp::MAX_IO);
  c.faults = s.faults;
  return c;
}

void write_record(ModuleRecord& r, const DpSlaveSetup& s) {
  // Clearing the whole record first leaves every field not set below at zero, and also the tails
  // of abCfg and abUserPrm past the copied lengths.
  std::memset(&r, 0, sizeof r);
  r.ucInUse = 0xFF;
  r.ucTag = s.station;
  r.usIdentNumber = s.ident;
  r.ucStationStatus = s.status;
  // The three flags are bits 0x80, 0x20 and 0x08 of the station status; the default status 0x88
  // sets ucLockReq and ucWdOn but not ucSyncReq.
  r.ucLockReq = (s.status & 0x80) ? 1 : 0;
  r.ucSyncReq = (s.status & 0x20) ? 1 : 0;
  r.ucWdOn = (s.status & 0x08) ? 1 : 0;
  r.ucWdFact1 = s.wd1;
  r.ucWdFact2 = s.wd2;
  r.ucMinTsdr = s.min_tsdr;
  r.ucInputBytes = s.in;
  r.ucOutputBytes = s.out;
  // Lengths are cut to the record's arrays, so a longer cfg or User_Prm is truncated and the
  // stored length always equals what was copied.
  const std::size_t cfg = std::min<std::size_t>(s.cfg.size(), sizeof r.abCfg);
  const std::size_t prm = std::min<std::size_t>(s.user_prm.size(), sizeof r.abUserPrm);
  r.usCfgLen = static_cast<std::uint16_t>(cfg);
  // The copy is skipped for length zero, where an empty vector's data() may be null.
  if (cfg != 0) std::memcpy(r.abCfg, s.cfg.data(), cfg);
  r.usUserPrmLen = static_cast<std::uint16_t>(prm);
  if (prm != 0) std::memcpy(r.abUserPrm, s.user_prm.data(), prm);
}

DpSlaveSetup setup_of(const NetSlave& n) {
  DpSlaveSetup s;
  s.station = static_cast<std::uint8_t>(n.station);
  s.ident = n.ident;
  s.cfg = n.cfg;
  s.user_prm = n.userPrm;
  s.in = static_cast<std::uint8_t>(n.inBits / 8);
  s.out = static_cast<std::uint8_t>(n.outBits / 8);
  s.status = n.status;
  s.wd1 = n.wdFact1;
  s.wd2 = n.wdFact2;
  s.min_tsdr = n.minTsdr;
  return s;
}

// The faults are not carried over: the config's NetFaults keep their default values unless a test
// sets them through faults().
DpSlaveConfig slave_config(const DpSlaveSetup& s) {
  DpSlaveConfig c;
  c.station = s.station;
  c.ident = s.ident;
  c.cfg = s.cfg;
  c.user_prm = s.user_prm;
  c.inputs = s.in;
  c.outputs = s.out;
  return c;
}

DpSlave::DpSlave(DpSlaveConfig c) : cfg_(std::move(c)) {}

dp::SlaveDiag DpSlave::diag() const {
  dp::SlaveDiag d;
  if (state_ != State::data_exch) d.status1 |= dp::diag::STATION_NOT_READY;
  if (cfg_fault_) d.status1 |= dp::diag::CFG_FAULT;
  if (ext_shown_) {
    d.status1 |= dp::diag::EXT_DIAG;
    d.ext = cfg_.faults.extDiag.data();
    d.ext_length = cfg_.faults.extDiag.size();
  }
  if (prm_fault_) d.status1 |= dp::diag::PRM_FAULT;
  if (state_ == State::wait_prm) d.status2 |= dp::diag::PRM_REQ;
  if (wd_on_) d.status2 |= dp::diag::WD_ON;
  d.master_address = master_;
  d.ident = cfg_.ident;
  return d;
}

// Returns to the power-up state: no master, unlocked, watchdog off, outputs zeroed and Clear_Data
// held, so outputs() reads zero until an exchange outside Clear mode writes them. prm_fault_,
// cfg_fault_, the frame count, tsdr_ and group_ are left to the callers.
void DpSlave::drop_to_wait_prm() {
  state_ = State::wait_prm;
  master_ = dp::diag::NO_MASTER;
  locked_ = false;
  wd_on_ = false;
  ext_shown_ = false;
  std::memset(outputs_, 0, sizeof outputs_);
  clear_ = true;
}

// The RS answer goes back to the requester as a short response without data.
std::size_t DpSlave::service_error(const Telegram& request, std::uint8_t* out, std::size_t cap) {
  // The SAP is not active in this state: RS, no data.
  Telegram t;
  t.da = request.sa;
  t.sa = cfg_.station;
  t.fc = dp::fdl::response_fc(dp::fdl::Response::rs);
  return dp::fdl::encode(t, out, cap);
}

std::size_t DpSlave::answer(const Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                            std::size_t cap, std::uint32_t& delay_bits) {
  const NetFaults& f = cfg_.faults;
  // A permanently silent slave changes no state at all, not even through its watchdog.
  if (f.silent) return 0;
  // During a dropout each request heard counts silent_left_ down. The one that brings it to zero
  // resets the slave and still gets no answer. With dropFor 3, the three requests after the drop
  // go unanswered and the fourth is the first one answered.
  if (silent_left_ != 0) {
    // Dropped out: nothing heard; back as after power-up when the time is over.
    if (--silent_left_ == 0) {
      drop_to_wait_prm();
      have_last_ = false;
      tsdr_ = dp::MIN_TSDR;
    }
    return 0;
  }
  // respond raises data_exchanges only for a taken Data_Exchange, so comparing the count before
  // and after tells whether this request was one. A repeated answer from the frame count does not
  // count.
  const std::uint32_t before = data_exchanges;
  const std::size_t n = answer_plain(request, at, baud, out, cap, delay_bits);
  if (n == 0) return 0;
  ++answers;
  // late replaces the Tsdr outright, even with a shorter value; ModeledLine still waits at least
  // dp::MIN_TSDR.
  if (f.late != 0) delay_bits = f.late;
  // Every badFcs-th answer gets the octet before its last inverted; with badFcs 3 that is the 3rd,
  // 6th and 9th answer. Answers shorter than SD1_SIZE, such as a one-octet short acknowledgement,
  // are left as they are.
  if (f.badFcs != 0 && answers % f.badFcs == 0 && n >= dp::fdl::SD1_SIZE) out[n - 2] ^= 0xFF;
  // Only a taken exchange counts toward dropAfter. With dropAfter 100, the 100th exchange since
  // the slave came back is still answered, and the dropout starts after it. A dropFor of 0 still
  // silences the slave for one request.
  if (data_exchanges != before && f.dropAfter != 0 && ++exchanges_since_back_ >= f.dropAfter) {
    exchanges_since_back_ = 0;
    ++dropouts;
    silent_left_ = f.dropFor != 0 ? f.dropFor : 1;
  }
  return n;
}

std::size_t DpSlave::answer_plain(const Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                                  std::size_t cap, std::uint32_t& delay_bits) {
  // By default the answer waits the Tsdr that the last good Set_Prm chose.
  delay_bits = tsdr_;
  // The watchdog: no request from its master for the watchdog time.
  if (wd_on_ && state_ != State::wait_prm && wd_ms_ != 0) {
    const std::uint64_t idle_ns = dp::bits_to_ns(at - last_request_, baud);
    if (idle_ns > std::uint64_t{wd_ms_} * 1000000u) {
      ++watchdog_expiries;
      drop_to_wait_prm();
    }
  }
  // Telegrams that are not data requests (tokens, acknowledgements, responses) get no answer,
  // although the watchdog check above has already run for them.
  if (request.kind != dp::fdl::Kind::data || !dp::fdl::is_request(request.fc)) return 0;
  const std::uint8_t function = dp::fdl::function_of(request.fc);
  const bool srd = function == static_cast<std::uint8_t>(dp::fdl::Request::srd_high) ||
                   function == static_cast<std::uint8_t>(dp::fdl::Request::srd_low);
  // Any request from its master that reaches this slave, broadcasts included, restarts the
  // watchdog.
  if (request.sa == master_) last_request_ = at;
  // The frame count applies only to SRD telegrams addressed to this station, never to broadcasts
  // or SDN.
  if (srd && request.da == cfg_.station) {
    const bool fcv = (request.fc & dp::fdl::fc::FCV) != 0, fcb = (request.fc & dp::fdl::fc::FCB) != 0;
    // A repeat is replayed from last_answer_ without calling respond, so a repeated Data_Exchange
    // neither takes outputs again nor raises data_exchanges.
    if (fcv && have_last_ && fcb == last_fcb_ && request.sa == last_sa_) {
      // A repeat: the answer already given, the request not taken again.
      // One that does not fit is not sent at all, as a new answer would not
      // be: never the first part of a telegram.
      ++repeats_answered;
      if (last_answer_n_ > cap) return 0;
      std::memcpy(out, last_answer_, last_answer_n_);
      return last_answer_n_;
    }
    // Every other SRD here is handled anew and its answer kept for a repeat, cut to the buffer. An
    // answer of length 0 is stored as 0, so a repeat of it gets no answer either.
    const std::size_t n = respond(request, at, baud, out, cap);
    have_last_ = true;
    last_fcb_ = fcb;
    last_sa_ = request.sa;
    last_answer_n_ = std::min(n, sizeof last_answer_);
    std::memcpy(last_answer_, out, last_answer_n_);
    return n;
  }
  // SDN, broadcasts and requests for other stations reach respond with no frame count handling.
  return respond(request, at, baud, out, cap);
}

std::size_t DpSlave::respond(const Telegram& request, std::uint64_t at, std::uint32_t, std::uint8_t* out,
                             std::size_t cap) {
  Telegram t;
  // Chk_Cfg, Global_Control and Data_Exchange are taken only when this is true: no master holds
  // the slave yet, or the request comes from its master.
  const bool from_master = master_ == dp::diag::NO_MASTER || request.sa == master_;
  const dp::Service service = dp::service_of(request);
  if (service != dp::Service::fdl_status && service != dp::Service::global_control) {
    // Every other service SAP, and the default SAP, serve SRD only. A
    // telegram that asks for no answer (SDN) gets none, whatever it holds;
    // any other function is not activated here (RS).
    const auto f = static_cast<dp::fdl::Request>(dp::fdl::function_of(request.fc));
    if (f == dp::fdl::Request::sdn_low || f == dp::fdl::Request::sdn_high || request.da == dp::fdl::BROADCAST) return 0;
    if (f != dp::fdl::Request::srd_low && f != dp::fdl::Request::srd_high) return service_error(request, out, cap);
  }
  switch (service) {
    case dp::Service::fdl_status:
      // Fdl_Status is answered in every state and to any requester.
      if (!dp::fdl_status_response(t, request)) return 0;
      break;
    case dp::Service::slave_diag: {
      // Master_Lock stays 0: the master reading this sets it when octet 4
      // names another master.
      const dp::SlaveDiag d = diag();
      // Reading the diagnosis clears the pending request set by raise_diag or by the extended
      // diagnosis, so later Data_Exchange answers stop asking for a read.
      diag_pending_ = false;
      if (!dp::slave_diag_response(t, request, d)) return 0;
      break;
    }
    case dp::Service::set_prm: {
      dp::SetPrm p;
      // A Set_Prm that cannot be parsed gets RS and leaves every state unchanged.
      if (!dp::parse_set_prm(request.data, request.length, p)) return service_error(request, out, cap);
      if (locked_ && request.sa != master_) {
        // Locked to another master: its parameters are not taken.
        dp::short_ack(t);
        break;
      }
      // The ident must equal the configured one, and User_Prm_Data must match the configured bytes
      // in length and content; one extra octet is already a parameter fault.
      const bool ident_ok = p.ident == cfg_.ident;
      const bool prm_ok = p.user_prm_length == cfg_.user_prm.size() &&
                          std::equal(cfg_.user_prm.begin(), cfg_.user_prm.end(), p.user_prm);
      // Every Set_Prm that gets this far resets to Wait_Prm first, so re-parameterising a running
      // slave ends its data exchange and zeroes its outputs. A faulty one leaves the slave in
      // Wait_Prm with Prm_Fault and no master.
      drop_to_wait_prm();
      cfg_fault_ = false;
      prm_fault_ = !(ident_ok && prm_ok);
      if (!prm_fault_) {
        state_ = State::wait_cfg;
        master_ = request.sa;
        // The lock is taken only when lock is asked and unlock is not; with both bits set the
        // slave stays unlocked.
        locked_ = (p.station_status & dp::station_status::LOCK_REQ) != 0 &&
                  (p.station_status & dp::station_status::UNLOCK_REQ) == 0;
        wd_on_ = (p.station_status & dp::station_status::WD_ON) != 0;
        wd_ms_ = dp::watchdog_ms(p);
        group_ = p.group_ident;
        tsdr_ = dp::tsdr(p.min_tsdr);
        last_request_ = at;  // the watchdog runs from here
        // The frame count restarts with the new parameterisation, so the master's next SRD is
        // never taken as a repeat.
        have_last_ = false;
      }
      // Good and faulty parameters get the same short acknowledgement; the fault shows only in the
      // diagnosis.
      dp::short_ack(t);
      break;
    }
    case dp::Service::chk_cfg:
      // Chk_Cfg before a good Set_Prm, or from a master other than its own, is acknowledged and
      // otherwise ignored.
      if (state_ == State::wait_prm || !from_master) {
        dp::short_ack(t);
        break;
      }
      // The configuration must match byte for byte; the cfgFault fault forces a mismatch whatever
      // is sent.
      if (!cfg_.faults.cfgFault && request.length == cfg_.cfg.size() &&
          std::equal(cfg_.cfg.begin(), cfg_.cfg.end(), request.data)) {
        state_ = State::data_exch;
        cfg_fault_ = false;
      } else {
        // On a mismatch the master is kept across the reset, so the next diagnosis names it
        // together with Cfg_Fault.
        const std::uint8_t m = master_;
        drop_to_wait_prm();
        master_ = m;
        cfg_fault_ = true;
      }
      dp::short_ack(t);
      break;
    case dp::Service::rd_inp:
    case dp::Service::rd_outp: {
      // Any master may read them, once the slave exchanges data.
      if (state_ != State::data_exch) return service_error(request, out, cap);
      const bool in = service == dp::Service::rd_inp;
      if (!dp::read_io_response(t, request, in ? inputs_ : outputs_, in ? cfg_.inputs : cfg_.outputs)) return 0;
      break;
    }
    case dp::Service::get_cfg:
      // Get_Cfg is answered in every state and to any master.
      if (!dp::get_cfg_response(t, request, cfg_.cfg.data(), cfg_.cfg.size())) return 0;
      break;
    case dp::Service::global_control: {
      dp::GlobalControl gc;
      // Group_Select 0 is every slave; otherwise only the groups the slave
      // was put into by Set_Prm's Group_Ident.
      if (from_master && state_ != State::wait_prm && dp::parse_global_control(request.data, request.length, gc) &&
          (gc.group_select == dp::control::ALL_GROUPS || (gc.group_select & group_) != 0)) {
        // Each accepted command sets clear_ anew. Clear_Data zeroes the outputs and holds them
        // there, and a command without it releases them, so the next exchange writes the outputs
        // again.
        clear_ = (gc.command & dp::control::CLEAR_DATA) != 0;
        if (clear_) std::memset(outputs_, 0, sizeof outputs_);
      }
      return 0;  // SDN: no answer
    }
    case dp::Service::data_exchange: {
      // Data_Exchange is served only in Data_Exch and only from its master; anything else gets RS.
      if (state_ != State::data_exch || !from_master) return service_error(request, out, cap);
      if (request.length != cfg_.outputs) {
        // Outputs of another length than configured: a configuration fault.
        const std::uint8_t m = master_;
        drop_to_wait_prm();
        master_ = m;
        cfg_fault_ = true;
        return service_error(request, out, cap);
      }
      // The count rises before the answer is built, and answer() compares it to detect a taken
      // exchange.
      ++data_exchanges;
      if (!cfg_.faults.extDiag.empty() && !ext_shown_) {
        // The extended diagnosis comes up in data exchange: this answer asks for it to be read.
        ext_shown_ = true;
        diag_pending_ = true;
      }
      // The length check above guarantees request.data holds cfg_.outputs octets. Under Clear_Data
      // the received outputs are dropped and the stored ones stay zero.
      if (!clear_) std::memcpy(outputs_, request.data, cfg_.outputs);
      if (echo) {
        // The echo copies from the request, not from outputs_, so it follows the master even under
        // Clear_Data. With 4 inputs and 2 outputs, the inputs are the 2 received octets followed
        // by two zeros.
        std::memset(inputs_, 0, sizeof inputs_);
        std::memcpy(inputs_, request.data, std::min(cfg_.inputs, cfg_.outputs));
      }
      if (!dp::data_exchange_response(t, request, inputs_, cfg_.inputs, diag_pending_)) return 0;
      break;
    }
    default:
      // An unknown service sent as a broadcast gets no answer; sent to this station alone, it gets
      // RS.
      if (request.da == dp::fdl::BROADCAST) return 0;
      return service_error(request, out, cap);
  }
  return dp::fdl::encode(t, out, cap);
}

// Logs the telegram if keep_log is set, and moves the end of line activity to the telegram's last
// bit.
void ModeledLine::put_on_wire(std::uint64_t start, const std::uint8_t* p, std::size_t n, bool from_master) {
  const std::uint32_t bits = dp::wire_bits(n);
  if (keep_log) log.push_back(Entry{start, bits, from_master, std::vector<std::uint8_t>(p, p + n)});
  last_activity_ = start + bits;
}

void ModeledLine::send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) {
  // The request starts at now_ or idle_bits after the last activity, whichever is later. With last
  // activity 1000, idle 33 and now 1010, it starts at 1033.
  std::uint64_t start = std::max(now_, last_activity_ + idle_bits);
  // An answer still on its way when the request would start: the line is
  // not idle, the idle time starts again after it, and the master drops it.
  while (pending_ && pending_start_ < start) {
    put_on_wire(pending_start_, pending_octets_, pending_n_, false);
    pending_ = false;
    start = std::max(now_, last_activity_ + idle_bits);
  }
  // A pending answer that would start at or after the request's start never goes on the wire; it
  // is discarded here.
  pending_ = false;
  put_on_wire(start, octets, n, true);
  // now_ moves to the request's end, which is the `at` each station is given.
  now_ = last_activity_;
  Telegram t;
  const dp::fdl::Decoded d = dp::fdl::decode(octets, n, t);
  // Only a complete, error-free data telegram exactly n octets long reaches the stations;
  // otherwise nothing answers.
  if (d.error != dp::fdl::Error::none || d.incomplete || d.size != n || t.kind != dp::fdl::Kind::data) return;
  // Every addressed station is called, and on a broadcast every station, so each one sees the
  // request (watchdog, Global_Control) even when its answer is not kept.
  for (Station* s : stations_) {
    if (t.da != s->address() && t.da != dp::fdl::BROADCAST) continue;
    std::uint32_t delay = dp::MIN_TSDR;
    std::uint8_t out[dp::fdl::MAX_TELEGRAM];
    const std::size_t m = s->answer(t, now_, baud_, out, sizeof out, delay);
    // Only the first answer is kept, and answers to broadcasts never are. It starts at least
    // MIN_TSDR after the request's end: with the request ending at 2000 and a delay below
    // MIN_TSDR, it starts at 2000 + MIN_TSDR.
    if (m != 0 && t.da != dp::fdl::BROADCAST && !pending_) {
      pending_ = true;
      pending_start_ = now_ + std::max(delay, dp::MIN_TSDR);
      pending_n_ = m;
      std::memcpy(pending_octets_, out, m);
    }
  }
}

std::size_t ModeledLine::receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) {
  // Without an answer, or with one starting after the slot, the whole slot time passes and 0 is
  // returned. An answer left pending that way is put on the wire by the next send, if it starts
  // before that request. For example, with now 1000 and a slot of 100, an answer starting at 1050
  // is received, and one starting at 1150 is not.
  if (!pending_ || pending_start_ > now_ + slot_bits) {
    now_ += slot_bits;
    return 0;
  }
  put_on_wire(pending_start_, pending_octets_, pending_n_, false);
  pending_ = false;
  now_ = last_activity_;
  // The answer is consumed even when it exceeds cap; octets past cap are lost.
  const std::size_t n = std::min(cap, pending_n_);
  std::memcpy(buf, pending_octets_, n);
  return n;
}

}  // namespace world
