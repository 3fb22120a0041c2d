// Simulated DP slaves on a modeled line: the slave state machine a DP-V0
// slave runs (Wait_Prm, Wait_Cfg, Data_Exch), and a line whose time is
// modeled in bit times, so the master runs against them deterministically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dp/fdl.h"
#include "dp/line.h"
#include "dp/services.h"
#include "dp/timing.h"
#include "world/profibus_net.h"

namespace world {

// Anything that answers on the modeled line: a simulated slave, or a test's
// peer that breaks the rules.
class Station {
 public:
  virtual ~Station() = default;
  virtual std::uint8_t address() const = 0;
  // A telegram for this station (or a broadcast) ended at `at`. Writes the
  // answer's octets into `out` and its delay after the request's end
  // (Tsdr) into `delay_bits`; returns the answer's length, 0 for none.
  virtual std::size_t answer(const dp::fdl::Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                             std::size_t cap, std::uint32_t& delay_bits) = 0;
};

struct DpSlaveConfig {
  std::uint8_t station = 0;
  std::uint16_t ident = 0;
  std::vector<std::uint8_t> cfg, user_prm;
  std::size_t inputs = 0, outputs = 0;
  NetFaults faults;
};
// A net line's slave: station, ident, configuration and User_Prm_Data, the
// byte counts of its input and output ranges.
DpSlaveConfig slave_config(const NetSlave& s);

// One slave set up by hand (tests, benchmarks, fuzzing): what halvex writes
// into its record and what the simulated slave is built with.
struct DpSlaveSetup {
  std::uint8_t station = 0;
  std::uint16_t ident = 0;
  std::vector<std::uint8_t> cfg, user_prm;
  std::uint8_t in = 0, out = 0;  // ucInputBytes, ucOutputBytes
  std::uint8_t status = 0x88, wd1 = 10, wd2 = 20, min_tsdr = 11;
};
// The record as halvex's IODrvFctConfigureDevice writes it (the whole record
// cleared first).
void write_record(ModuleRecord& r, const DpSlaveSetup& s);
DpSlaveConfig slave_config(const DpSlaveSetup& s);
// A net line's slave as set up by hand: its record's fields from the line.
DpSlaveSetup setup_of(const NetSlave& n);

class DpSlave : public Station {
 public:
  enum class State : std::uint8_t { wait_prm, wait_cfg, data_exch };
  explicit DpSlave(DpSlaveConfig c);

  std::uint8_t address() const override { return cfg_.station; }
  std::size_t answer(const dp::fdl::Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                     std::size_t cap, std::uint32_t& delay_bits) override;

  const DpSlaveConfig& config() const { return cfg_; }
  State state() const { return state_; }
  // The outputs last taken from a Data_Exchange (zero after Clear_Data, a
  // watchdog expiry or a new parameterisation).
  const std::uint8_t* outputs() const { return outputs_; }
  std::uint8_t* inputs() { return inputs_; }
  // Inputs by the echo rule (the outputs copied into the inputs, the rest
  // zero) or as the test sets them through inputs().
  bool echo = true;
  bool clear_data() const { return clear_; }
  std::uint8_t master() const { return master_; }
  std::uint32_t data_exchanges = 0, watchdog_expiries = 0, repeats_answered = 0;
  // Asks for its diagnosis to be read: the next Data_Exchange answer is DH.
  void raise_diag() { diag_pending_ = true; }
  // The faults it has now (from the net line; a test may change them).
  NetFaults& faults() { return cfg_.faults; }
  std::uint32_t answers = 0, dropouts = 0;

 private:
  std::size_t answer_plain(const dp::fdl::Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                           std::size_t cap, std::uint32_t& delay_bits);
  std::size_t respond(const dp::fdl::Telegram& request, std::uint64_t at, std::uint32_t baud, std::uint8_t* out,
                      std::size_t cap);
  std::size_t service_error(const dp::fdl::Telegram& request, std::uint8_t* out, std::size_t cap);
  void drop_to_wait_prm();
  dp::SlaveDiag diag() const;

  DpSlaveConfig cfg_;
  State state_ = State::wait_prm;
  std::uint8_t master_ = dp::diag::NO_MASTER;  // the master it is locked to
  bool prm_fault_ = false, cfg_fault_ = false, diag_pending_ = false, clear_ = true, wd_on_ = false;
  bool locked_ = false, ext_shown_ = false;
  std::uint32_t wd_ms_ = 0;
  std::uint8_t group_ = 0;  // Group_Ident from Set_Prm
  std::uint32_t tsdr_ = dp::MIN_TSDR;
  std::uint64_t last_request_ = 0;
  std::uint32_t silent_left_ = 0, exchanges_since_back_ = 0;
  // The frame count: the last FCB taken, from which master, and the answer
  // given to it, repeated when that master repeats the request.
  bool have_last_ = false, last_fcb_ = false;
  std::uint8_t last_sa_ = 0;
  std::uint8_t last_answer_[dp::fdl::MAX_TELEGRAM] = {};
  std::size_t last_answer_n_ = 0;
  std::uint8_t inputs_[dp::MAX_IO] = {}, outputs_[dp::MAX_IO] = {};
};

// A line with modeled time: 11 bits a character, characters of a telegram
// back to back, the idle time the master asks for before each request, the
// answering station's Tsdr before its answer. Every telegram on the wire is
// kept with its start time and wire time.
class ModeledLine : public dp::Line {
 public:
  explicit ModeledLine(std::uint32_t baud) : baud_(baud) {}
  void attach(Station& s) { stations_.push_back(&s); }

  std::uint64_t now() const override { return now_; }
  void send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) override;
  std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) override;
  std::uint32_t baud() const override { return baud_; }

  struct Entry {
    std::uint64_t start = 0;  // bit time of the first character's start bit
    std::uint32_t bits = 0;   // wire time
    bool from_master = false;
    std::vector<std::uint8_t> octets;
  };
  std::vector<Entry> log;
  bool keep_log = true;

 private:
  void put_on_wire(std::uint64_t start, const std::uint8_t* p, std::size_t n, bool from_master);

  std::uint32_t baud_;
  std::uint64_t now_ = 0, last_activity_ = 0;
  std::vector<Station*> stations_;
  // An answer on its way: its first character starts at `pending_start_`.
  bool pending_ = false;
  std::uint64_t pending_start_ = 0;
  std::size_t pending_n_ = 0;
  std::uint8_t pending_octets_[dp::fdl::MAX_TELEGRAM] = {};
};

}  // namespace world
