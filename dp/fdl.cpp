/*
 * Turns Telegram structs into Profibus octets and back, and cuts a byte stream into telegrams.
 * encode picks the delimiter through delimiter_of, then writes the header, addresses, FC, SAP
 * octets, data, the fcs sum and ED. decode runs the length and delimiter checks in header first,
 * then checks ED, FCS and the SAP octets before it fills the Telegram. framer_feed keeps a
 * candidate and a queue of octets behind it in the Framer's buffer and calls decode after every
 * octet. When a candidate is rejected it drops only the candidate's first octet and examines the
 * rest again from the queue.
 */
#include "fdl.h"

namespace dp::fdl {

// The sum is kept in an unsigned int and masked at the end, which equals a running 8-bit wrap:
// 0x80 and 0x90 sum to 0x110 and give 0x10.
std::uint8_t fcs(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum & 0xFFu);
}

const char* request_name(std::uint8_t function) {
  // Only bits 0-3 count, so FCB, FCV and bit 6 do not change the name; the unassigned values 0, 1,
  // 2, 8, 10 and 11 fall through to "reserved".
  switch (static_cast<Request>(function & fc::FUNCTION)) {
    case Request::sda_low:
      return "SDA_low";
    case Request::sdn_low:
      return "SDN_low";
    case Request::sda_high:
      return "SDA_high";
    case Request::sdn_high:
      return "SDN_high";
    case Request::msrd:
      return "MSRD";
    case Request::fdl_status:
      return "FDL_status";
    case Request::srd_low:
      return "SRD_low";
    case Request::srd_high:
      return "SRD_high";
    case Request::ident:
      return "Ident";
    case Request::lsap_status:
      return "LSAP_status";
  }
  return "reserved";
}

const char* response_name(std::uint8_t function) {
  // The station type bits are masked off; 4 to 7, 11, 14 and 15 are unassigned and give
  // "reserved".
  switch (static_cast<Response>(function & fc::FUNCTION)) {
    case Response::ok:
      return "OK";
    case Response::ue:
      return "UE";
    case Response::rr:
      return "RR";
    case Response::rs:
      return "RS";
    case Response::dl:
      return "DL";
    case Response::nr:
      return "NR";
    case Response::dh:
      return "DH";
    case Response::rdl:
      return "RDL";
    case Response::rdh:
      return "RDH";
  }
  return "reserved";
}

const char* fc_name(std::uint8_t fc_octet) {
  // 0x6D has bit 6 set and function 13, so it names "SRD_high"; 0x08 has bit 6 clear and names
  // "DL".
  return is_request(fc_octet) ? request_name(function_of(fc_octet)) : response_name(function_of(fc_octet));
}

const char* error_name(Error e) {
  switch (e) {
    case Error::none:
      return "none";
    case Error::start_delimiter:
      return "bad start delimiter";
    case Error::length_out_of_range:
      return "LE out of range 4..249";
    case Error::length_mismatch:
      return "LE and LEr differ";
    case Error::second_delimiter:
      return "bad second start delimiter";
    case Error::end_delimiter:
      return "bad end delimiter";
    case Error::frame_check:
      return "bad frame check sequence";
    case Error::address_extension:
      return "address extension without its SAP octet";
    case Error::token_address:
      return "token address with bit 7 set";
  }
  return "unknown";
}

std::uint8_t delimiter_of(const Telegram& t) {
  switch (t.kind) {
    case Kind::token:
      return SD4;
    case Kind::short_ack:
      return SC;
    case Kind::data:
      break;
  }
  // Unit 0 gives SD1 and unit 8 gives SD3, unless long_form is set, in which case it gives SD2;
  // any other size up to MAX_UNIT gives SD2.
  const std::size_t unit = t.unit_size();
  if (unit == 0) return SD1;
  if (unit == SD3_UNIT && !t.long_form) return SD3;
  return SD2;
}

std::size_t encode(const Telegram& t, std::uint8_t* out, std::size_t cap) {
  if (t.kind == Kind::short_ack) {
    if (cap < SC_SIZE) return 0;
    out[0] = SC;
    return SC_SIZE;
  }
  if (t.kind == Kind::token) {
    // A token's addresses are written as given, so bit 7 cannot be told apart from an address
    // extension on the wire.
    if (cap < SD4_SIZE || (t.da & ADDRESS_EXTENSION) || (t.sa & ADDRESS_EXTENSION)) return 0;
    out[0] = SD4;
    out[1] = t.da;
    out[2] = t.sa;
    return SD4_SIZE;
  }
  // Bit 7 of DA and SA is written from has_dsap and has_ssap alone, so an address that already
  // holds it would announce a SAP octet that is not there.
  if ((t.da | t.sa) & ADDRESS_EXTENSION) return 0;
  const std::size_t unit = t.unit_size();
  // The length check also bounds the copy loop below, which reads t.data, an array of MAX_UNIT
  // octets.
  if (unit > MAX_UNIT || t.length > MAX_UNIT) return 0;
  const std::uint8_t sd = delimiter_of(t);
  const std::size_t head = sd == SD2 ? 4 : 1;
  // The head, then DA SA FC, the unit, then FCS and ED. A 10-octet unit under SD2 takes 4 + 3 + 10
  // + 2 = 19 octets, and an SD1 takes 1 + 3 + 0 + 2 = 6.
  const std::size_t total = head + 3 + unit + 2;
  if (cap < total) return 0;
  out[0] = sd;
  if (sd == SD2) {
    // LE counts DA, SA, FC and the unit, and it is sent twice, as LE and LEr.
    const auto le = static_cast<std::uint8_t>(3 + unit);
    out[1] = le;
    out[2] = le;
    out[3] = SD2;
  }
  std::uint8_t* q = out + head;
  *q++ = static_cast<std::uint8_t>(t.da | (t.has_dsap ? ADDRESS_EXTENSION : 0));
  *q++ = static_cast<std::uint8_t>(t.sa | (t.has_ssap ? ADDRESS_EXTENSION : 0));
  *q++ = t.fc;
  if (t.has_dsap) *q++ = t.dsap;
  if (t.has_ssap) *q++ = t.ssap;
  for (std::size_t i = 0; i < t.length; ++i) *q++ = t.data[i];
  *q = fcs(out + head, 3 + unit);
  q[1] = ED;
  return total;
}

namespace {

bool is_start(std::uint8_t b) { return b == SD1 || b == SD2 || b == SD3 || b == SD4 || b == SC; }

// How long the telegram starting at p[0] is, once enough of it is there;
// the header checks as soon as their octets are. Fills `total` (0 while the
// length is not yet known) or returns an error.
Error header(const std::uint8_t* p, std::size_t n, std::size_t& total) {
  // total stays 0 only for an SD2 whose LE octet has not arrived yet.
  total = 0;
  switch (p[0]) {
    case SC:
      total = SC_SIZE;
      return Error::none;
    case SD1:
      total = SD1_SIZE;
      return Error::none;
    case SD3:
      total = SD3_SIZE;
      return Error::none;
    case SD4:
      // Each address is checked as soon as its octet is present, so a bad token is rejected before
      // it is complete.
      if ((n > 1 && (p[1] & ADDRESS_EXTENSION)) || (n > 2 && (p[2] & ADDRESS_EXTENSION))) return Error::token_address;
      total = SD4_SIZE;
      return Error::none;
    case SD2:
      // LE is checked on the second octet, LEr on the third and the repeated SD2 on the fourth.
      // The size is LE plus the four header octets plus FCS and ED, so LE 13 gives 19.
      if (n > 1 && (p[1] < LE_MIN || p[1] > LE_MAX)) return Error::length_out_of_range;
      if (n > 2 && p[2] != p[1]) return Error::length_mismatch;
      if (n > 3 && p[3] != SD2) return Error::second_delimiter;
      if (n > 1) total = std::size_t{p[1]} + 6;
      return Error::none;
    default:
      return Error::start_delimiter;
  }
}

}  // namespace

Decoded decode(const std::uint8_t* p, std::size_t n, Telegram& out) {
  Decoded d;
  // No octets yet is not an error: any telegram could still follow.
  if (n == 0) {
    d.incomplete = true;
    return d;
  }
  std::size_t total = 0;
  d.error = header(p, n, total);
  if (d.error != Error::none) return d;
  // A header error returns before this point, so a short run here is a valid start that needs more
  // octets.
  if (total == 0 || n < total) {
    d.incomplete = true;
    return d;
  }
  // SC and SD4 carry no FCS or ED. A token keeps its two address octets exactly as received.
  if (p[0] == SC || p[0] == SD4) {
    out.kind = p[0] == SC ? Kind::short_ack : Kind::token;
    out.da = p[0] == SD4 ? p[1] : 0;
    out.sa = p[0] == SD4 ? p[2] : 0;
    out.fc = 0;
    out.has_dsap = out.has_ssap = out.long_form = false;
    out.length = 0;
    d.size = total;
    return d;
  }
  const std::size_t head = p[0] == SD2 ? 4 : 1;
  // The head, DA SA FC and FCS ED are subtracted. An SD1 gives 6 - 1 - 5 = 0, an SD3 gives 8, and
  // an SD2 with LE 13 gives 10, which is LE - 3.
  const std::size_t unit = total - head - 5;  // octets after FC
  if (p[total - 1] != ED) {
    d.error = Error::end_delimiter;
    return d;
  }
  if (fcs(p + head, total - head - 2) != p[total - 2]) {
    d.error = Error::frame_check;
    return d;
  }
  const std::uint8_t da = p[head], sa = p[head + 1];
  const bool dsap = (da & ADDRESS_EXTENSION) != 0, ssap = (sa & ADDRESS_EXTENSION) != 0;
  const std::size_t saps = std::size_t{dsap} + std::size_t{ssap};
  // With DA bit 7 set, an SD1 would need one SAP octet in a unit of 0.
  if (saps > unit) {
    d.error = Error::address_extension;
    return d;
  }
  out.kind = Kind::data;
  out.da = da & 0x7F;
  out.sa = sa & 0x7F;
  out.fc = p[head + 2];
  out.has_dsap = dsap;
  out.has_ssap = ssap;
  const std::uint8_t* u = p + head + 3;
  out.dsap = dsap ? *u++ : 0;
  out.ssap = ssap ? *u++ : 0;
  // This is recorded so that re-encoding an 8-octet unit that came as SD2 sends it as SD2 again,
  // not SD3.
  out.long_form = p[0] == SD2 && unit == SD3_UNIT;
  // unit is at most LE_MAX - 3, so the count fits in the octet.
  out.length = static_cast<std::uint8_t>(unit - saps);
  for (std::size_t i = 0; i < out.length; ++i) out.data[i] = u[i];
  d.size = total;
  return d;
}

void framer_reset(Framer& f) {
  // This discards the candidate and any queued octets, so octets received before the idle gap can
  // never join the next telegram.
  f.start = f.held = f.queued = 0;
  f.skipping = false;
}

FramerResult framer_feed(Framer& f, const std::uint8_t* p, std::size_t n, Telegram& out) {
  FramerResult r;
  for (;;) {
    if (f.held > 0) {
      // This runs after every octet that is added, so a candidate is accepted at its exact last
      // octet and nothing past it is ever decoded with it.
      const Decoded d = decode(f.buf + f.start, f.held, out);
      if (d.error != Error::none) {
        // Drop the false start; the octets after it are examined again, and
        // those up to the next start delimiter belong to this rejection.
        f.start += 1;
        f.queued += f.held - 1;
        f.held = 0;
        f.skipping = true;
        r.status = FramerStatus::rejected;
        r.error = d.error;
        return r;
      }
      if (!d.incomplete) {
        // The candidate is examined after every octet, so the telegram is
        // all of it (were it shorter, the rest would go back to the queue);
        // octets still queued after it stay queued.
        f.start += d.size;
        f.queued += f.held - d.size;
        f.held = 0;
        f.skipping = false;
        r.status = FramerStatus::telegram;
        return r;
      }
    }
    std::uint8_t b = 0;
    // Queued octets are examined before any new input, so octets keep their order across
    // rejections.
    const bool from_queue = f.queued > 0;
    if (from_queue) {
      // Queued octets already sit in the buffer directly behind the candidate.
      b = f.buf[f.start + f.held];
    } else if (r.consumed < n) {
      b = p[r.consumed++];
    } else {
      // This is need_more: the input is used up and the queue is empty.
      return r;
    }
    if (f.held == 0) {
      if (!is_start(b)) {
        // A queued octet that starts nothing is dropped by moving start past it. An input octet is
        // never stored in that case.
        if (from_queue) {
          f.start += 1;
          f.queued -= 1;
        }
        // Within a run already reported, further non-start octets are dropped silently, so each
        // run of garbage gives exactly one start_delimiter rejection.
        if (f.skipping) continue;
        f.skipping = true;
        r.status = FramerStatus::rejected;
        r.error = Error::start_delimiter;
        return r;
      }
      f.skipping = false;
      // With an empty queue and no candidate, the buffer holds nothing, so the new candidate
      // starts at the front.
      if (!from_queue) f.start = 0;
    }
    if (from_queue) {
      // Moving an octet from the queue into the candidate only shifts the boundary; the octet is
      // already in place.
      f.held += 1;
      f.queued -= 1;
      continue;
    }
    // The queue is empty here: the candidate is all the buffer holds. A
    // candidate is decided by its last octet, so it always fits once moved
    // to the front.
    if (f.start + f.held >= MAX_TELEGRAM) {
      // The copy runs forward while start is greater than 0, so no octet is overwritten before it
      // has been read.
      for (std::size_t k = 0; k < f.held; ++k) f.buf[k] = f.buf[f.start + k];
      f.start = 0;
    }
    f.buf[f.start + f.held] = b;
    f.held += 1;
  }
}

}  // namespace dp::fdl
