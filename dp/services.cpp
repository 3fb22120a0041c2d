/*
 * Sorts DP requests into services by function code and SAPs, and packs and unpacks the service
 * data of Slave_Diag, Set_Prm, Global_Control and the configuration. Every builder first resets
 * the target fdl::Telegram, then sets the addresses, the FC and any SAPs, and appends data through
 * put(), which refuses a unit that would pass fdl::MAX_UNIT. Answers are built from their request,
 * with addresses and SAPs swapped. Parsers point their variable tails (ext, user_prm) into the
 * caller's buffer, so that buffer must outlive the parsed struct. cfg_io_counts walks the
 * configuration identifiers and sums the input and output octets they stand for.
 */
#include "services.h"

namespace dp {

using fdl::Telegram;

const char* service_name(Service s) {
  switch (s) {
    case Service::unknown:
      return "unknown";
    case Service::data_exchange:
      return "Data_Exchange";
    case Service::slave_diag:
      return "Slave_Diag";
    case Service::set_prm:
      return "Set_Prm";
    case Service::chk_cfg:
      return "Chk_Cfg";
    case Service::get_cfg:
      return "Get_Cfg";
    case Service::global_control:
      return "Global_Control";
    case Service::rd_inp:
      return "Rd_Inp";
    case Service::rd_outp:
      return "Rd_Outp";
    case Service::set_slave_add:
      return "Set_Slave_Add";
    case Service::fdl_status:
      return "FDL_status";
  }
  return "unknown";
}

// Only data telegrams with a request FC count. An FDL status request must carry no unit. Without a
// DSAP, only an SRD with no SSAP either is a Data_Exchange. With a DSAP, an SSAP is also needed.
// Global_Control is accepted only as an SDN, and the other service SAPs take any request function.
Service service_of(const Telegram& r) {
  if (r.kind != fdl::Kind::data || !fdl::is_request(r.fc)) return Service::unknown;
  const auto f = static_cast<fdl::Request>(fdl::function_of(r.fc));
  if (f == fdl::Request::fdl_status) return r.unit_size() == 0 ? Service::fdl_status : Service::unknown;
  if (!r.has_dsap) {
    const bool srd = f == fdl::Request::srd_low || f == fdl::Request::srd_high;
    return srd && !r.has_ssap ? Service::data_exchange : Service::unknown;
  }
  if (!r.has_ssap) return Service::unknown;
  const bool sdn = f == fdl::Request::sdn_low || f == fdl::Request::sdn_high;
  switch (r.dsap) {
    case sap::SLAVE_DIAG:
      return Service::slave_diag;
    case sap::SET_PRM:
      return Service::set_prm;
    case sap::CHK_CFG:
      return Service::chk_cfg;
    case sap::GET_CFG:
      return Service::get_cfg;
    case sap::GLOBAL_CONTROL:
      return sdn ? Service::global_control : Service::unknown;
    case sap::RD_INP:
      return Service::rd_inp;
    case sap::RD_OUTP:
      return Service::rd_outp;
    case sap::SET_SLAVE_ADD:
      return Service::set_slave_add;
    default:
      return Service::unknown;
  }
}

// --- Slave_Diag -----------------------------------------------------------------

bool parse_slave_diag(const std::uint8_t* p, std::size_t n, SlaveDiag& out) {
  // The length must lie between DIAG_STANDARD and MAX_IO. The ident is big-endian, p[4] high. With
  // exactly DIAG_STANDARD octets, ext is nullptr and ext_length is 0.
  if (n < DIAG_STANDARD || n > MAX_IO) return false;
  out.status1 = p[0];
  out.status2 = p[1];
  out.status3 = p[2];
  out.master_address = p[3];
  out.ident = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
  out.ext = n > DIAG_STANDARD ? p + DIAG_STANDARD : nullptr;
  out.ext_length = n - DIAG_STANDARD;
  return true;
}

std::size_t write_slave_diag(const SlaveDiag& d, std::uint8_t* out, std::size_t cap) {
  const std::size_t n = DIAG_STANDARD + d.ext_length;
  // 0 means failure. A valid diagnosis is never shorter than DIAG_STANDARD, so callers can test
  // for 0; with ext_length 3, n is DIAG_STANDARD + 3.
  if (n > cap || n > MAX_IO || (d.ext_length > 0 && d.ext == nullptr)) return 0;
  out[0] = d.status1;
  out[1] = d.status2;
  out[2] = d.status3;
  out[3] = d.master_address;
  out[4] = static_cast<std::uint8_t>(d.ident >> 8);
  out[5] = static_cast<std::uint8_t>(d.ident & 0xFF);
  for (std::size_t i = 0; i < d.ext_length; ++i) out[DIAG_STANDARD + i] = d.ext[i];
  return n;
}

const char* ext_diag_error_name(ExtDiagError e) {
  switch (e) {
    case ExtDiagError::none:
      return "none";
    case ExtDiagError::reserved_header:
      return "block header of a reserved kind";
    case ExtDiagError::zero_length:
      return "block length 0";
    case ExtDiagError::truncated:
      return "block runs past the end";
  }
  return "unknown";
}

// The top two bits of the header octet pick the kind. For device and identifier blocks, the low
// six bits give the block length, header included; a channel block is always 3 octets. For
// example, 0x45 is an identifier block of 5 octets. At the end it returns false with error none,
// so callers loop until false and then check error. On success, offset moves past the block.
bool next_ext_block(const std::uint8_t* p, std::size_t n, std::size_t& offset, ExtBlock& out, ExtDiagError& error) {
  error = ExtDiagError::none;
  if (offset >= n) return false;
  const std::uint8_t head = p[offset];
  std::size_t length = 0;
  switch (head >> 6) {
    case 0:
      out.kind = ExtBlockKind::device;
      length = head & 0x3F;
      break;
    case 1:
      out.kind = ExtBlockKind::identifier;
      length = head & 0x3F;
      break;
    case 2:
      out.kind = ExtBlockKind::channel;
      length = 3;
      break;
    default:
      error = ExtDiagError::reserved_header;
      return false;
  }
  if (length == 0) {
    error = ExtDiagError::zero_length;
    return false;
  }
  // offset < n holds here, so n - offset cannot wrap.
  if (length > n - offset) {
    error = ExtDiagError::truncated;
    return false;
  }
  out.p = p + offset;
  out.length = length;
  offset += length;
  return true;
}

// --- Set_Prm, Global_Control --------------------------------------------------------

bool parse_set_prm(const std::uint8_t* p, std::size_t n, SetPrm& out) {
  // 7 standard octets, then up to MAX_USER_PRM user parameter octets. The ident is big-endian.
  if (n < PRM_STANDARD || n > PRM_STANDARD + MAX_USER_PRM) return false;
  out.station_status = p[0];
  out.wd_fact_1 = p[1];
  out.wd_fact_2 = p[2];
  out.min_tsdr = p[3];
  out.ident = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
  out.group_ident = p[6];
  out.user_prm = n > PRM_STANDARD ? p + PRM_STANDARD : nullptr;
  out.user_prm_length = n - PRM_STANDARD;
  return true;
}

bool parse_global_control(const std::uint8_t* p, std::size_t n, GlobalControl& out) {
  if (n != 2) return false;
  out.command = p[0];
  out.group_select = p[1];
  return true;
}

// --- requests ---------------------------------------------------------------------------

namespace {

// A request from the master's SSAP to a slave's service SAP, data left empty.
bool service_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb, std::uint8_t dsap) {
  // Both addresses are limited to MAX_SLAVE_ADDRESS. Resetting t drops anything left from an
  // earlier telegram.
  if (slave > MAX_SLAVE_ADDRESS || master > MAX_SLAVE_ADDRESS) return false;
  t = Telegram{};
  t.da = slave;
  t.sa = master;
  t.fc = fdl::request_fc(SERVICE_REQUEST, fcb);
  t.has_dsap = t.has_ssap = true;
  t.dsap = dsap;
  t.ssap = sap::MASTER;
  return true;
}

bool put(Telegram& t, const std::uint8_t* p, std::size_t n) {
  // It fails before writing anything when the unit as unit_size() counts it, plus n, would pass
  // fdl::MAX_UNIT. A null p is allowed only with n 0.
  if (t.unit_size() + n > fdl::MAX_UNIT || (n > 0 && p == nullptr)) return false;
  for (std::size_t i = 0; i < n; ++i) t.data[t.length + i] = p[i];
  t.length = static_cast<std::uint8_t>(t.length + n);
  return true;
}

// An answer goes back the way the request came: the request's SAPs swapped.
bool answer_to(Telegram& t, const Telegram& request, fdl::Response r) {
  // SAP presence is swapped as well, so a request without SAPs gets an answer without them. A
  // request to an address above MAX_SLAVE_ADDRESS (the broadcast) gets no answer.
  if (request.kind != fdl::Kind::data || request.da > MAX_SLAVE_ADDRESS) return false;
  t = Telegram{};
  t.da = request.sa;
  t.sa = request.da;
  t.fc = fdl::response_fc(r);
  t.has_dsap = request.has_ssap;
  t.dsap = request.ssap;
  t.has_ssap = request.has_dsap;
  t.ssap = request.dsap;
  return true;
}

}  // namespace

bool slave_diag_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb) {
  return service_request(t, slave, master, fcb, sap::SLAVE_DIAG);
}

bool set_prm_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb, const SetPrm& prm) {
  if (prm.user_prm_length > MAX_USER_PRM) return false;
  if (!service_request(t, slave, master, fcb, sap::SET_PRM)) return false;
  const std::uint8_t head[PRM_STANDARD] = {prm.station_status,
                                           prm.wd_fact_1,
                                           prm.wd_fact_2,
                                           prm.min_tsdr,
                                           static_cast<std::uint8_t>(prm.ident >> 8),
                                           static_cast<std::uint8_t>(prm.ident & 0xFF),
                                           prm.group_ident};
  // The standard octets go first and the user parameters after them, matching the layout
  // parse_set_prm reads.
  return put(t, head, PRM_STANDARD) && put(t, prm.user_prm, prm.user_prm_length);
}

bool chk_cfg_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb, const std::uint8_t* cfg,
                     std::size_t n) {
  // A Chk_Cfg needs at least one identifier. Thanks to the short-circuit, t is left untouched when
  // n is 0.
  return n > 0 && service_request(t, slave, master, fcb, sap::CHK_CFG) && put(t, cfg, n);
}

bool get_cfg_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb) {
  return service_request(t, slave, master, fcb, sap::GET_CFG);
}

bool data_exchange_request(Telegram& t, std::uint8_t slave, std::uint8_t master, std::uint8_t fcb,
                           const std::uint8_t* outputs, std::size_t n) {
  // No SAPs are set, so service_of reads this as Data_Exchange. An empty output set is allowed.
  if (slave > MAX_SLAVE_ADDRESS || master > MAX_SLAVE_ADDRESS || n > MAX_IO) return false;
  t = Telegram{};
  t.da = slave;
  t.sa = master;
  t.fc = fdl::request_fc(SERVICE_REQUEST, fcb);
  return put(t, outputs, n);
}

bool global_control_request(Telegram& t, std::uint8_t master, const GlobalControl& gc) {
  if (master > MAX_SLAVE_ADDRESS) return false;
  t = Telegram{};
  t.da = fdl::BROADCAST;
  t.sa = master;
  // Sent to the broadcast address as an SDN, which is the only form service_of accepts for
  // Global_Control. The data is the two octets parse_global_control requires.
  t.fc = fdl::request_fc(fdl::Request::sdn_high, 0);
  t.has_dsap = t.has_ssap = true;
  t.dsap = sap::GLOBAL_CONTROL;
  t.ssap = sap::MASTER;
  const std::uint8_t data[2] = {gc.command, gc.group_select};
  return put(t, data, 2);
}

bool fdl_status_request(Telegram& t, std::uint8_t station, std::uint8_t master) {
  if (station > MAX_SLAVE_ADDRESS || master > MAX_SLAVE_ADDRESS) return false;
  t = Telegram{};
  t.da = station;
  t.sa = master;
  // No data is appended, because service_of takes an FDL status request only when its unit is
  // empty.
  t.fc = fdl::request_fc(fdl::Request::fdl_status, 0);
  return true;
}

// --- answers --------------------------------------------------------------------------------

bool slave_diag_response(Telegram& t, const Telegram& request, const SlaveDiag& d) {
  std::uint8_t octets[MAX_IO];
  // write_slave_diag returns 0 when the diagnosis does not fit MAX_IO or its ext is missing, and
  // the && chain then fails without touching t.
  const std::size_t n = write_slave_diag(d, octets, sizeof octets);
  return n > 0 && answer_to(t, request, fdl::Response::dl) && put(t, octets, n);
}

bool get_cfg_response(Telegram& t, const Telegram& request, const std::uint8_t* cfg, std::size_t n) {
  return n > 0 && answer_to(t, request, fdl::Response::dl) && put(t, cfg, n);
}

bool read_io_response(Telegram& t, const Telegram& request, const std::uint8_t* p, std::size_t n) {
  return n <= MAX_IO && answer_to(t, request, fdl::Response::dl) && put(t, p, n);
}

bool data_exchange_response(Telegram& t, const Telegram& request, const std::uint8_t* inputs, std::size_t n,
                            bool diag_pending) {
  if (n > MAX_IO) return false;
  // With nothing to send and nothing to report, the short acknowledgement replaces a data answer.
  if (n == 0 && !diag_pending) {
    short_ack(t);
    return true;
  }
  // With no inputs and a diagnosis to report, the slave still needs a
  // telegram with an FC: DH with an empty unit (SD1).
  return answer_to(t, request, diag_pending ? fdl::Response::dh : fdl::Response::dl) && put(t, inputs, n);
}

void short_ack(Telegram& t) {
  t = Telegram{};
  t.kind = fdl::Kind::short_ack;
}

bool fdl_status_response(Telegram& t, const Telegram& request, fdl::StationType type) {
  if (request.kind != fdl::Kind::data || request.da > MAX_SLAVE_ADDRESS) return false;
  t = Telegram{};
  t.da = request.sa;
  t.sa = request.da;
  // No SAPs and no data. The station type travels in the FC.
  t.fc = fdl::response_fc(fdl::Response::ok, type);
  return true;
}

// --- configuration ----------------------------------------------------------------------------

const char* cfg_error_name(CfgError e) {
  switch (e) {
    case CfgError::none:
      return "none";
    case CfgError::truncated:
      return "special identifier runs past the end of the configuration";
    case CfgError::too_long:
      return "more configuration octets than one Chk_Cfg carries";
    case CfgError::inputs_too_long:
      return "more than 244 input octets";
    case CfgError::outputs_too_long:
      return "more than 244 output octets";
  }
  return "unknown";
}

namespace {

// A length octet of the special format, or the general format's bits 0-3
// (with its unit bit): octets it stands for.
std::size_t special_length(std::uint8_t l) { return std::size_t((l & 0x3F) + 1) * ((l & 0x40) ? 2 : 1); }

}  // namespace

// c.at holds the index of the identifier being read when an error is set, and n on success.
IoCounts cfg_io_counts(const std::uint8_t* cfg, std::size_t n) {
  IoCounts c;
  if (n > MAX_CFG) {
    c.error = CfgError::too_long;
    return c;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t head = cfg[i];
    c.at = i;
    // Bits 4-5 give the direction (1 input, 2 output, 3 both). In the general format, the count is
    // the low four bits plus one, doubled for words. So 0x23 gives 4 output octets, and 0xD1 gives
    // (1 + 1) * 2 = 4 input octets.
    const unsigned direction = (head >> 4) & 3;
    if (direction != 0) {  // general format
      const std::size_t octets = std::size_t((head & 0x0F) + 1) * ((head & 0x40) ? 2 : 1);
      if (direction & 1) c.inputs += octets;
      if (direction & 2) c.outputs += octets;
      ++i;
    } else if (head == 0) {  // empty slot
      ++i;
    } else {                               // special format
      // Bits 6-7 say which length octets follow, output first and then input. The low four bits
      // count the manufacturer octets after them. For 0x82, one input length octet and 2
      // manufacturer octets follow, so following is 3.
      const unsigned lengths = head >> 6;  // 01 output, 10 input, 11 both
      const std::size_t following = ((lengths & 1) ? 1u : 0u) + ((lengths & 2) ? 1u : 0u) + (head & 0x0F);
      // i < n here, so n - i - 1 cannot wrap. This also ensures every length octet read below lies
      // inside cfg.
      if (following > n - i - 1) {
        c.error = CfgError::truncated;
        return c;
      }
      std::size_t k = i + 1;
      if (lengths & 1) c.outputs += special_length(cfg[k++]);
      if (lengths & 2) c.inputs += special_length(cfg[k++]);
      i += 1 + following;
    }
    // The limits are checked after each identifier, so c.at names the identifier that crossed 244
    // octets.
    if (c.inputs > MAX_IO) {
      c.error = CfgError::inputs_too_long;
      return c;
    }
    if (c.outputs > MAX_IO) {
      c.error = CfgError::outputs_too_long;
      return c;
    }
  }
  c.at = n;
  return c;
}

}  // namespace dp
