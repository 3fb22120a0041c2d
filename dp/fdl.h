// The Profibus telegram layer: the five telegram forms as bytes, their frame
// check sequence, the address extension, the function codes, the frame count
// bit, and a stream framer that takes bytes as the line delivers them.
//
// Plain structs and functions: nothing here allocates, throws, keeps global
// state or touches the platform. Every read is bounded by the length the
// caller passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dp::fdl {

// Start delimiters, the end delimiter and the short acknowledgement.
constexpr std::uint8_t SD1 = 0x10;  // fixed length, no data
constexpr std::uint8_t SD2 = 0x68;  // variable length: SD2 LE LEr SD2 ...
constexpr std::uint8_t SD3 = 0xA2;  // fixed length, exactly 8 data octets
constexpr std::uint8_t SD4 = 0xDC;  // token
constexpr std::uint8_t SC = 0xE5;   // short acknowledgement
constexpr std::uint8_t ED = 0x16;

constexpr std::uint8_t ADDRESS_EXTENSION = 0x80;  // bit 7 of DA / SA: a SAP octet follows FC
constexpr std::uint8_t BROADCAST = 127;           // station address of a broadcast
constexpr std::size_t LE_MIN = 4;                 // DA SA FC and one data octet
constexpr std::size_t LE_MAX = 249;
constexpr std::size_t MAX_UNIT = LE_MAX - 3;      // octets after FC: SAP octets and data
constexpr std::size_t MAX_TELEGRAM = LE_MAX + 6;  // SD2 LE LEr SD2 ... FCS ED
constexpr std::size_t SD1_SIZE = 6, SD3_SIZE = 14, SD4_SIZE = 3, SC_SIZE = 1;
constexpr std::size_t SD3_UNIT = 8;

// The frame check sequence: the octets from DA to the last data octet summed
// modulo 256.
std::uint8_t fcs(const std::uint8_t* p, std::size_t n);

// --- function codes ---------------------------------------------------------
// A request FC has bit 6 set: bits 0-3 the function, bit 5 FCB, bit 4 FCV.
// A response FC has bit 6 clear: bits 0-3 the outcome, bits 4-5 the
// responder's station type.
namespace fc {
constexpr std::uint8_t REQUEST = 0x40;
constexpr std::uint8_t FCB = 0x20;
constexpr std::uint8_t FCV = 0x10;
constexpr std::uint8_t FUNCTION = 0x0F;
constexpr std::uint8_t STATION_TYPE = 0x30;
}  // namespace fc

enum class Request : std::uint8_t {
  sda_low = 3,
  sdn_low = 4,
  sda_high = 5,
  sdn_high = 6,
  msrd = 7,
  fdl_status = 9,
  srd_low = 12,
  srd_high = 13,
  ident = 14,
  lsap_status = 15,
};

enum class Response : std::uint8_t {
  ok = 0,    // OK (also the positive answer to an FDL status request)
  ue = 1,    // user error
  rr = 2,    // no resources
  rs = 3,    // service (SAP) not activated
  dl = 8,    // response data, low priority
  nr = 9,    // no response data
  dh = 10,   // response data, high priority: the slave asks for its diagnosis to be read
  rdl = 12,  // response data low, the request's data not taken
  rdh = 13,  // response data high, the request's data not taken
};

enum class StationType : std::uint8_t {
  slave = 0,
  master_not_ready = 1,
  master_ready = 2,  // ready to enter the token ring
  master_in_ring = 3,
};

constexpr bool is_request(std::uint8_t fc_octet) { return (fc_octet & fc::REQUEST) != 0; }
constexpr std::uint8_t function_of(std::uint8_t fc_octet) { return fc_octet & fc::FUNCTION; }
constexpr StationType station_type_of(std::uint8_t fc_octet) {
  return static_cast<StationType>((fc_octet & fc::STATION_TYPE) >> 4);
}
constexpr std::uint8_t request_fc(Request r, std::uint8_t frame_count_bits) {
  return static_cast<std::uint8_t>(fc::REQUEST | (frame_count_bits & (fc::FCB | fc::FCV)) |
                                   static_cast<std::uint8_t>(r));
}
constexpr std::uint8_t response_fc(Response r, StationType t = StationType::slave) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 4) | static_cast<std::uint8_t>(r));
}

// Names for messages ("SRD_high", "DL", ...); "reserved" for a function
// code the standard does not assign. Never null.
const char* request_name(std::uint8_t function);
const char* response_name(std::uint8_t function);
// The name of the FC's function, as a request or a response by its bit 6.
const char* fc_name(std::uint8_t fc_octet);

// --- the frame count bit ----------------------------------------------------
// Kept per station by the master. The first request after start-up or after
// the station was lost carries FCV 0, FCB 1; every new request after a valid
// answer carries FCV 1 and the toggled FCB; a repeat (no answer, bad answer)
// carries the bits of the request it repeats.
struct FrameCount {
  bool valid = false;  // FCV of the next request
  bool fcb = true;
};
constexpr std::uint8_t frame_count_bits(const FrameCount& f) {
  return static_cast<std::uint8_t>((f.fcb ? fc::FCB : 0) | (f.valid ? fc::FCV : 0));
}
// The bits of the first request to a station.
constexpr std::uint8_t FCB_FIRST = fc::FCB;
// The request carrying the current bits got a valid answer: the next new
// request carries FCV 1 and the other FCB.
constexpr void frame_count_answered(FrameCount& f) {
  f.valid = true;
  f.fcb = !f.fcb;
}
// The station was lost (retry limit reached) or is started again.
constexpr void frame_count_restart(FrameCount& f) { f = FrameCount{}; }

// --- telegrams ----------------------------------------------------------------
enum class Kind : std::uint8_t {
  data,       // SD1, SD2 or SD3: DA SA FC and a data unit
  token,      // SD4
  short_ack,  // SC
};

// One telegram. For data telegrams `da` and `sa` are the station addresses
// without the extension bit; `has_dsap`/`has_ssap` say whether bit 7 of DA/SA
// is set and so whether a DSAP/SSAP octet leads the data unit (DSAP first).
// `data` holds the octets after the SAP octets. A token's `da`/`sa` are the
// two octets as sent.
struct Telegram {
  Kind kind = Kind::data;
  std::uint8_t da = 0;
  std::uint8_t sa = 0;
  std::uint8_t fc = 0;
  bool has_dsap = false;
  bool has_ssap = false;
  std::uint8_t dsap = 0;
  std::uint8_t ssap = 0;
  // An 8-octet data unit that came as SD2 (another station may send it so);
  // the encoder keeps that form. Otherwise 8 octets always go as SD3.
  bool long_form = false;
  std::uint8_t length = 0;  // data octets after the SAP octets
  std::uint8_t data[MAX_UNIT] = {};

  // Octets after FC on the wire: the SAP octets and the data.
  std::size_t unit_size() const { return std::size_t{has_dsap} + std::size_t{has_ssap} + length; }
};

// The start delimiter a data telegram goes out with: SD1 for an empty unit,
// SD3 for exactly 8 octets (unless long_form), SD2 otherwise.
std::uint8_t delimiter_of(const Telegram& t);

// Writes the telegram; returns the octets written, or 0 when it does not fit
// into `cap`, the data unit is longer than MAX_UNIT, or a token address has
// bit 7 set.
std::size_t encode(const Telegram& t, std::uint8_t* out, std::size_t cap);

// Why a run of octets is not a telegram.
enum class Error : std::uint8_t {
  none,
  start_delimiter,      // an octet where a telegram should start is no start delimiter
  length_out_of_range,  // SD2's LE is outside 4..249
  length_mismatch,      // SD2's LE and LEr differ
  second_delimiter,     // SD2's fourth octet is not 0x68
  end_delimiter,        // the octet after FCS is not 0x16
  frame_check,          // FCS is not the sum of DA..data
  address_extension,    // bit 7 of DA/SA announces a SAP octet the data unit does not hold
  token_address,        // a token's DA or SA has bit 7 set
};
const char* error_name(Error e);

// One complete telegram at `p`: `size` octets taken on success, else `error`.
// A run that is a valid start of a telegram but too short gives
// `incomplete` with no error.
struct Decoded {
  Error error = Error::none;
  bool incomplete = false;
  std::size_t size = 0;
};
Decoded decode(const std::uint8_t* p, std::size_t n, Telegram& out);

// --- the stream framer ----------------------------------------------------------
// Bytes in as they arrive, in chunks of any size; whole telegrams out. After
// a rejected telegram the framer looks for the next start delimiter in the
// octets after the rejected one's start, so a telegram that followed garbage
// or a false start is still found. A run of octets that starts nothing is
// reported once, as Error::start_delimiter.
//
// A line that knows the idle time (33 bit times of quiet line before every
// request) calls framer_reset at the gap: on the wire, idle time is what
// separates telegrams, and an SC or SD4 octet inside a damaged telegram's
// data could otherwise be taken as a start.
struct Framer {
  std::uint8_t buf[MAX_TELEGRAM] = {};
  std::size_t start = 0;   // the candidate telegram: buf[start], a start delimiter, on
  std::size_t held = 0;    // octets of the candidate
  std::size_t queued = 0;  // octets after the candidate, taken but not yet examined
  bool skipping = false;   // inside a run of octets already reported as garbage
};

enum class FramerStatus : std::uint8_t {
  need_more,  // every octet given was taken and nothing more is to report
  telegram,   // a whole telegram is in `out`
  rejected,   // `error` says why; the framer has resynchronised
};
struct FramerResult {
  FramerStatus status = FramerStatus::need_more;
  Error error = Error::none;
  std::size_t consumed = 0;  // octets of the input taken by this call
};

// Takes octets from `p` until it has a telegram or a rejection to report, or
// the input is used up. Call again with the rest (`p + consumed`) until it
// returns need_more: a rejection can leave buffered octets that hold further
// telegrams, reported by the next calls even with no new input.
FramerResult framer_feed(Framer& f, const std::uint8_t* p, std::size_t n, Telegram& out);
void framer_reset(Framer& f);
// Octets taken from the input and not yet reported: a telegram just
// reported ends this many octets before the end of what was consumed.
constexpr std::size_t framer_pending(const Framer& f) { return f.held + f.queued; }

}  // namespace dp::fdl
