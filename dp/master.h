// A DP-V0 class-1 master working on halvex's process area from outside, by
// the area's address alone (what IODrvFctGetIORange reports), through a
// dp::Line.
//
// The area's header, as this master reads it (the bus parameter set's
// octets halvex copies there):
//   byte 0      the master's own station address
//   bytes 1..4  the baud rate code (little-endian)
//   byte 5      TSET, set-up time in bit times
//   byte 6      TSL, slot time in bit times (0: the baud rate's default)
//   byte 7      min_TSDR, the master's own least answer delay (kept, unused
//               by a master that answers nothing but FDL status)
// What the area does not carry (max_TSDR, TQUI, the retry limit, a slot
// time above 255) comes from the baud rate's defaults in dp/timing.h, each
// overridable by MasterOptions.
//
// For every record with ucInUse 0xFF the master serves the slave at station
// ucTag: Slave_Diag until it is ready for parameters, Set_Prm and Chk_Cfg
// from the record, Slave_Diag until Prm_Req, Cfg_Fault, Station_Not_Ready and
// Stat_Diag are clear, then Data_Exchange every bus cycle. A slave whose
// diagnosis names another master in octet 4 is waited for. A slave's inputs in the
// area are zero while it is not exchanging data.
//
// The status of each slave goes into its record's abReserved, laid out as
// the status:: offsets below say (multi-octet counters little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dp/fdl.h"
#include "dp/line.h"
#include "dp/services.h"
#include "dp/timing.h"
#include "profibus/halvex.h"

namespace dp {

enum class SlaveState : std::uint8_t {
  unused = 0,       // the record is not in use
  not_started = 1,  // the record cannot be served; status::REASON says why
  wait_diag = 2,    // Slave_Diag until the slave is ready for parameters
  set_prm = 3,
  chk_cfg = 4,
  check_diag = 5,  // Slave_Diag until Prm_Req, Cfg_Fault, Station_Not_Ready and Stat_Diag clear
  data_exch = 6,
};
const char* slave_state_name(SlaveState s);

enum class NotStarted : std::uint8_t {
  none = 0,
  station_address = 1,    // ucTag is no slave address (above 125) or the master's own
  duplicate_station = 2,  // an earlier record serves the same station
  cfg_octets = 3,         // the configuration octets do not parse (or are too long)
  input_count = 4,        // the octets' input count differs from ucInputBytes
  output_count = 5,       // the octets' output count differs from ucOutputBytes
  user_prm_length = 6,    // more User_Prm_Data than one Set_Prm carries
};
const char* not_started_name(NotStarted r);

// Offsets in a record's abReserved.
namespace status {
constexpr std::size_t STATE = 0;        // SlaveState
constexpr std::size_t NOT_STARTED = 1;  // NotStarted
constexpr std::size_t DIAG = 2;         // the last Slave_Diag's six standard octets (Master_Lock
                                        // set by the master when octet 4 names another master)
constexpr std::size_t EXT_DIAG_LENGTH = 8;
constexpr std::size_t LIVE = 9;       // 1: answered the FDL status request at start-up
constexpr std::size_t REQUESTS = 10;  // u32 each from here on
constexpr std::size_t RETRIES = 14;
constexpr std::size_t TIMEOUTS = 18;
constexpr std::size_t FRAME_ERRORS = 22;
constexpr std::size_t TIMES_LOST = 26;
constexpr std::size_t DATA_EXCHANGES = 30;
constexpr std::size_t CYCLE_BITS = 34;  // the last bus cycle's time, bit times
constexpr std::size_t SIZE = 38;
}  // namespace status

struct MasterOptions {
  int tsl = -1;       // slot time in bit times; -1: the header's (or the default when 0)
  int max_tsdr = -1;  // -1: the baud rate's default; 0 is reported and replaced by it
  int tqui = -1;
  int retry_limit = -1;
};

struct SlaveCounters {
  std::uint32_t requests = 0, retries = 0, timeouts = 0, frame_errors = 0, times_lost = 0, data_exchanges = 0;
};

class Master {
 public:
  // `area` is the address IODrvFctGetIORange reported.
  Master(void* area, Line& line, MasterOptions options = {});

  // Reads the header and every record, reports what the standard's timing
  // does not allow or a net cannot meet, and polls every address with an
  // FDL status request (the live list). Not on the cyclic path.
  void start();
  // One bus cycle: each served slave one step of its sequence, or its
  // Data_Exchange; Global_Control where the mode changed or a slave entered
  // data exchange. Allocates nothing, takes no lock.
  void cycle();
  // The host has written outputs: Global_Control goes from Clear_Data to
  // Operate. (An output octet that changes in the area does the same.)
  void outputs_written() { operate_wanted_ = true; }

  std::vector<std::string> messages;  // from start()
  bool live(std::uint8_t station) const { return station < 128 && live_[station]; }
  std::uint8_t address() const { return address_; }
  const BusTiming& timing() const { return timing_; }
  std::uint32_t slot_bits() const { return slot_; }
  std::uint32_t tid1_bits() const { return tid1_; }
  bool operating() const { return operate_sent_; }
  std::uint64_t last_cycle_bits() const { return last_cycle_; }
  SlaveState state(int record) const { return slots_[record].state; }
  NotStarted not_started(int record) const { return slots_[record].why; }
  const SlaveCounters& counters(int record) const { return slots_[record].n; }
  // "station 5: ..." for a record that is not started.
  std::string describe(int record) const;

 private:
  struct Slot {
    // What the slave was parameterised from; a change starts it again.
    std::uint8_t in_use = 0, station = 0, status_octet = 0, wd1 = 0, wd2 = 0, min_tsdr = 0;
    std::uint8_t in_bytes = 0, out_bytes = 0;
    std::uint16_t ident = 0, cfg_len = 0, prm_len = 0;
    std::uint8_t cfg[MODULE_DATA_SIZE] = {};
    std::uint8_t prm[MODULE_DATA_SIZE] = {};
    SlaveState state = SlaveState::unused;
    NotStarted why = NotStarted::none;
    std::size_t in = 0, out = 0;  // from the configuration octets
    fdl::FrameCount fc;
    std::uint8_t diag[DIAG_STANDARD] = {};
    std::uint8_t ext_len = 0;
    SlaveCounters n;
    std::uint8_t last_out[MAX_IO] = {};
  };
  enum class Outcome : std::uint8_t { answered, lost };

  void read_header();
  bool record_changed(const Slot& s, const ModuleRecord& r) const;
  void load(int i, const ModuleRecord& r);
  void step(int i, ModuleRecord& r);
  Outcome transact(Slot& s, std::uint8_t expect_sa);
  bool take_diag(Slot& s);
  void lose(Slot& s, ModuleRecord& r);
  void restart(Slot& s, ModuleRecord& r);
  void write_status(const Slot& s, ModuleRecord& r) const;
  void global_control();

  ProcessArea* area_;
  Line& line_;
  MasterOptions options_;
  std::uint8_t header_[8] = {};
  std::uint8_t address_ = 0;
  BusTiming timing_{};
  std::uint32_t slot_ = 0, tid1_ = 0, tid2_ = 0, retries_ = 0;
  std::uint32_t idle_next_ = 0;
  bool live_[128] = {};
  bool gc_due_ = false, operate_wanted_ = false, operate_sent_ = false;
  std::uint64_t last_cycle_ = 0;
  fdl::Telegram req_, ans_;
  std::uint8_t tx_[fdl::MAX_TELEGRAM] = {}, rx_[fdl::MAX_TELEGRAM] = {};
  std::size_t tx_n_ = 0;
  Slot slots_[MAX_MODULES];
};

}  // namespace dp
