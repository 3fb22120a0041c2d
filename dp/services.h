// The DP services as telegrams: builders for the requests a class-1 master
// sends and the answers a slave gives, parsers for both sides, the named
// bits of their octets, and the walk of configuration octets to input and
// output byte counts.
//
// Builders fill an fdl::Telegram (then fdl::encode makes the bytes) and
// return false when an address is out of range or the data does not fit;
// parsers read only the octets they are given and point into them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fdl.h"

namespace dp {

// Service access points. A service request goes from the master's SSAP 62 to
// the slave's DSAP; Data_Exchange uses the default SAP (no address extension).
namespace sap {
constexpr std::uint8_t SET_SLAVE_ADD = 55;
constexpr std::uint8_t RD_INP = 56;
constexpr std::uint8_t RD_OUTP = 57;
constexpr std::uint8_t GLOBAL_CONTROL = 58;
constexpr std::uint8_t GET_CFG = 59;
constexpr std::uint8_t SLAVE_DIAG = 60;
constexpr std::uint8_t SET_PRM = 61;
constexpr std::uint8_t CHK_CFG = 62;
constexpr std::uint8_t MASTER = 62;  // the master's SSAP for all of the above
}  // namespace sap

constexpr std::uint8_t MAX_SLAVE_ADDRESS = 126;
constexpr std::size_t MAX_IO = 244;  // input or output octets of one slave
// The service requests go as SRD with high priority; an FDL status request
// is its own function.
constexpr fdl::Request SERVICE_REQUEST = fdl::Request::srd_high;

enum class Service : std::uint8_t {
  unknown,
  data_exchange,
  slave_diag,
  set_prm,
  chk_cfg,
  get_cfg,
  global_control,
  rd_inp,
  rd_outp,
  set_slave_add,
  fdl_status,
};
const char* service_name(Service s);
// What a request asks for, from its function and DSAP.
Service service_of(const fdl::Telegram& request);

// --- Slave_Diag: the answer's octets -----------------------------------------
namespace diag {
// octet 1
constexpr std::uint8_t STATION_NON_EXISTENT = 0x01;  // set by the master
constexpr std::uint8_t STATION_NOT_READY = 0x02;
constexpr std::uint8_t CFG_FAULT = 0x04;
constexpr std::uint8_t EXT_DIAG = 0x08;
constexpr std::uint8_t NOT_SUPPORTED = 0x10;
constexpr std::uint8_t INVALID_SLAVE_RESPONSE = 0x20;  // set by the master
constexpr std::uint8_t PRM_FAULT = 0x40;
constexpr std::uint8_t MASTER_LOCK = 0x80;  // locked to another master
// octet 2
constexpr std::uint8_t PRM_REQ = 0x01;
constexpr std::uint8_t STAT_DIAG = 0x02;
constexpr std::uint8_t STATUS2_ONE = 0x04;  // always 1 from a slave
constexpr std::uint8_t WD_ON = 0x08;
constexpr std::uint8_t FREEZE_MODE = 0x10;
constexpr std::uint8_t SYNC_MODE = 0x20;
constexpr std::uint8_t DEACTIVATED = 0x80;  // set by the master
// octet 3
constexpr std::uint8_t EXT_DIAG_OVERFLOW = 0x80;
// octet 4
constexpr std::uint8_t NO_MASTER = 255;
}  // namespace diag

constexpr std::size_t DIAG_STANDARD = 6;

struct SlaveDiag {
  std::uint8_t status1 = 0;
  std::uint8_t status2 = diag::STATUS2_ONE;
  std::uint8_t status3 = 0;
  std::uint8_t master_address = diag::NO_MASTER;
  std::uint16_t ident = 0;
  const std::uint8_t* ext = nullptr;  // extended diagnosis, after the 6 octets
  std::size_t ext_length = 0;
};
// The answer's data (6 octets and the extended diagnosis); false when shorter
// than 6 octets or longer than MAX_IO.
bool parse_slave_diag(const std::uint8_t* p, std::size_t n, SlaveDiag& out);
// The 6 standard octets and the extended diagnosis into `out`; the count
// written, 0 when it does not fit or is longer than MAX_IO.
std::size_t write_slave_diag(const SlaveDiag& d, std::uint8_t* out, std::size_t cap);

// The blocks of the extended diagnosis, by the two top bits of each header.
enum class ExtBlockKind : std::uint8_t {
  device,      // 00: length (header included) in bits 0-5, the device's own octets
  identifier,  // 01: length (header included) in bits 0-5, a bit per configured identifier
  channel,     // 10: 3 octets: identifier number, channel and direction, channel type and error
};
struct ExtBlock {
  ExtBlockKind kind = ExtBlockKind::device;
  const std::uint8_t* p = nullptr;  // the block, header first
  std::size_t length = 0;
};
enum class ExtDiagError : std::uint8_t { none, reserved_header, zero_length, truncated };
const char* ext_diag_error_name(ExtDiagError e);
// The block starting at `*offset`; advances `*offset` past it. Returns
// false at the end (error none) or on a malformed block (error set).
bool next_ext_block(const std::uint8_t* p, std::size_t n, std::size_t& offset, ExtBlock& out, ExtDiagError& error);

// --- Set_Prm ------------------------------------------------------------------
namespace station_status {
constexpr std::uint8_t LOCK_REQ = 0x80;
constexpr std::uint8_t UNLOCK_REQ = 0x40;
constexpr std::uint8_t SYNC_REQ = 0x20;
constexpr std::uint8_t FREEZE_REQ = 0x10;
constexpr std::uint8_t WD_ON = 0x08;
}  // namespace station_status

constexpr std::size_t PRM_STANDARD = 7;
constexpr std::size_t MAX_USER_PRM = fdl::MAX_UNIT - 2 - PRM_STANDARD;

struct SetPrm {
  std::uint8_t station_status = 0;
  std::uint8_t wd_fact_1 = 1;
  std::uint8_t wd_fact_2 = 1;
  std::uint8_t min_tsdr = 0;
  std::uint16_t ident = 0;  // high octet first on the wire
  std::uint8_t group_ident = 0;
  const std::uint8_t* user_prm = nullptr;
  std::size_t user_prm_length = 0;
};
// The watchdog time the slave is asked for, in milliseconds.
constexpr std::uint32_t watchdog_ms(const SetPrm& p) { return 10u * p.wd_fact_1 * p.wd_fact_2; }
bool parse_set_prm(const std::uint8_t* p, std::size_t n, SetPrm& out);

// --- Global_Control -----------------------------------------------------------
namespace control {
constexpr std::uint8_t CLEAR_DATA = 0x02;
constexpr std::uint8_t UNFREEZE = 0x04;
constexpr std::uint8_t FREEZE = 0x08;
constexpr std::uint8_t UNSYNC = 0x10;
constexpr std::uint8_t SYNC = 0x20;
constexpr std::uint8_t ALL_GROUPS = 0x00;  // Group_Select 0: every slave
}  // namespace control

struct GlobalControl {
  std::uint8_t command = 0;
  std::uint8_t group_select = control::ALL_GROUPS;
};
bool parse_global_control(const std::uint8_t* p, std::size_t n, GlobalControl& out);

// --- requests a master sends ------------------------------------------------------
// `fcb` is fdl::frame_count_bits of the slave's FrameCount.
bool slave_diag_request(fdl::Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb);
bool set_prm_request(fdl::Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb, const SetPrm& prm);
bool chk_cfg_request(fdl::Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb,
                     const std::uint8_t* cfg, std::size_t n);
bool get_cfg_request(fdl::Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb);
bool data_exchange_request(fdl::Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb,
                           const std::uint8_t* outputs, std::size_t n);
// To every slave (DA 127), SDN: no answer, no frame count.
bool global_control_request(fdl::Telegram& t, std::uint8_t master, const GlobalControl& gc);
// Is a station there (and what is it)? SD1, no frame count.
bool fdl_status_request(fdl::Telegram& t, std::uint8_t station, std::uint8_t master);

// --- answers a slave gives -------------------------------------------------------
// The answer to a service request: DA the master with DSAP = the request's
// SSAP, SA the slave with SSAP = the request's DSAP, FC DL.
bool slave_diag_response(fdl::Telegram& t, const fdl::Telegram& request, const SlaveDiag& d);
bool get_cfg_response(fdl::Telegram& t, const fdl::Telegram& request, const std::uint8_t* cfg, std::size_t n);
// Data_Exchange: the inputs with DL (DH when `diag_pending`), or SC when the
// slave has no inputs and nothing to report.
bool data_exchange_response(fdl::Telegram& t, const fdl::Telegram& request, const std::uint8_t* inputs, std::size_t n,
                            bool diag_pending);
// Rd_Inp, Rd_Outp: the slave's inputs or outputs with DL, to any master
// that asks (a class-2 master too).
bool read_io_response(fdl::Telegram& t, const fdl::Telegram& request, const std::uint8_t* p, std::size_t n);
// Set_Prm, Chk_Cfg: the short acknowledgement.
void short_ack(fdl::Telegram& t);
// The answer to an FDL status request: SD1, OK and the station type.
bool fdl_status_response(fdl::Telegram& t, const fdl::Telegram& request,
                         fdl::StationType type = fdl::StationType::slave);

// --- configuration octets -----------------------------------------------------------
// General identifier format: bits 0-3 length - 1, bits 4-5 direction (01 in,
// 10 out, 11 both), bit 6 words, bit 7 consistency. Special format (bits 4-5
// 00, head not 0x00): bits 6-7 the length octets that follow (01 output,
// 10 input, 11 output then input; each bits 0-5 length - 1, bit 6 words,
// bit 7 consistency), bits 0-3 the manufacturer octets after them. 0x00 is
// an empty slot.
enum class CfgError : std::uint8_t {
  none,
  truncated,         // a special identifier's length or manufacturer octets run past the end
  too_long,          // more configuration octets than one Chk_Cfg carries
  inputs_too_long,   // more than 244 input octets
  outputs_too_long,  // more than 244 output octets
};
const char* cfg_error_name(CfgError e);
struct IoCounts {
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  CfgError error = CfgError::none;
  std::size_t at = 0;  // offset of the identifier the error is in
};
IoCounts cfg_io_counts(const std::uint8_t* cfg, std::size_t n);
constexpr std::size_t MAX_CFG = fdl::MAX_UNIT - 2;

}  // namespace dp
