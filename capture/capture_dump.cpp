// A capture as text: one line per record, or one JSON object per line.
// Records without a device number show the cycle of the last one with it.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "capture_reader.h"

namespace capture {

namespace {

// Formats V as lowercase hex with a 0x prefix, so 255 gives "0xff"; 24 bytes hold the longest
// result, which is "0x", 16 digits and the terminator.
std::string hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

// An argument word as the host passed it: a signed 32-bit value (a negative
// size) is stored sign-extended and shows as the negative number it was;
// any other word in hex (text) or as its unsigned value (JSON). A host's
// pointer is never that high.
std::string argument(std::uint64_t v, bool json) {
  // Worked example: a size of -4 arrives as 0xFFFFFFFFFFFFFFFC, reads back here as -4 and prints
  // "-4". A word of 4096 prints "0x1000" in text and "4096" in JSON.
  const auto s = static_cast<std::int64_t>(v);
  if (s < 0) return std::to_string(s);
  return json ? std::to_string(v) : hex(v);
}

// Writes two lowercase hex digits per byte for at most LIMIT bytes. For example, bytes {0xAB,
// 0x01} give "ab01", or "ab..." with a limit of 1. Text lines pass 64; JSON passes SIZE_MAX, so
// nothing is cut there.
std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const std::size_t n = bytes.size() < limit ? bytes.size() : limit;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  if (n < bytes.size()) s += "...";
  return s;
}

// A text as a C string literal's contents (text) or a JSON string's (json).
std::string quoted(const std::string& t, bool json) {
  std::string s = "\"";
  for (unsigned char c : t) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, json ? "\\u%04x" : "\\x%02x", c);
          s += b;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

// The default covers kKindPlatform and any other kind not named above.
const char* kindName(std::uint16_t kind) {
  switch (kind) {
    case kKindInfo:
      return "info";
    case kKindEntry:
      return "entry";
    case kKindService:
      return "service";
    default:
      return "platform";
  }
}

// kBlobInfo has no case of its own; it and any unlisted tag show as "info". kBlobModConf shows as
// "block" and kBlobBusDesc as "bus".
const char* blobName(std::uint16_t tag) {
  switch (tag) {
    case kBlobIn:
      return "in";
    case kBlobOut:
      return "out";
    case kBlobText:
      return "text";
    case kBlobTableBefore:
      return "table-before";
    case kBlobTableAfter:
      return "table-after";
    case kBlobProcessArea:
      return "process-area";
    case kBlobModConf:
      return "block";
    case kBlobBusDesc:
      return "bus";
    case kBlobOutputs:
      return "outputs";
    default:
      return "info";
  }
}

std::string name(const Record& r) {
  // Info records, and any kind not matched, are named "info"; the other kinds look their code up
  // in the table for that kind.
  const char* n = r.kind == kKindEntry      ? entryName(r.code)
                  : r.kind == kKindService  ? serviceName(r.code)
                  : r.kind == kKindPlatform ? platformName(r.code)
                                            : "info";
  // An unknown code gives null from the lookup, and it shows as "?" so the string build never gets
  // a null pointer.
  return n != nullptr ? n : "?";
}

// The entries whose last argument is the device number.
bool hasDevice(const Record& r, std::uint32_t& device) {
  if (r.kind != kKindEntry || r.args.empty()) return false;
  // The configure, read and write Start and Done entries, GetDeviceFlags and ConfigureIONet take
  // the device from the first argument. ConfigureModule, ConfigureDevice, WriteOutputs and
  // ReadInputs take it from the last. A record with no arguments never yields a device.
  switch (r.code) {
    case kEntryStartConfigureIONet:
    case kEntryDoneConfigureIONet:
    case kEntryStartWriteOutputs:
    case kEntryDoneWriteOutputs:
    case kEntryStartReadInputs:
    case kEntryDoneReadInputs:
    case kEntryGetDeviceFlags:
      device = static_cast<std::uint32_t>(r.args[0]);
      return true;
    case kEntryConfigureIONet:
      device = static_cast<std::uint32_t>(r.args[0]);
      return true;
    case kEntryConfigureModule:
    case kEntryConfigureDevice:
    case kEntryWriteOutputs:
    case kEntryReadInputs:
      device = static_cast<std::uint32_t>(r.args.back());
      return true;
    default:
      return false;
  }
}

std::string textLine(const Record& r, std::uint64_t n, std::uint64_t cycle, bool device, std::uint32_t dev) {
  // Three spaces stand in when there is no device, which keeps later columns lined up with "dN "
  // (device 2 gives "d2 ").
  char dn[16] = "   ";
  if (device) std::snprintf(dn, sizeof dn, "d%u ", static_cast<unsigned>(dev));
  char lead[64];
  // Left-justified widths keep the columns aligned: record 3 in cycle 12 on device 2 starts "#3
  // cycle 12    d2 ".
  std::snprintf(lead, sizeof lead, "#%-6" PRIu64 " cycle %-5" PRIu64 " %s", n, cycle, dn);
  std::string s = lead;
  // Info records list each blob as index=quoted text and stop there, with no arguments, result or
  // flags.
  if (r.kind == kKindInfo) {
    s += "info";
    for (const Blob& b : r.blobs) {
      s += ' ';
      s += std::to_string(b.index);
      s += '=';
      s += quoted(b.text(), false);
    }
    return s;
  }
  // Entry calls get no label; services and platform calls get an indented label, so entries stand
  // out.
  s += r.kind == kKindEntry ? "" : (r.kind == kKindService ? "  service " : "  platform ");
  s += name(r) + "(";
  for (std::size_t i = 0; i < r.args.size(); ++i) s += (i ? ", " : "") + argument(r.args[i], false);
  s += ")";
  if (r.complete())
    s += " = " + std::to_string(r.result);
  else
    s += " (did not return)";
  for (const Blob& b : r.blobs) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on
    // "literal" + std::string temporaries.
    s += ' ';
    s += blobName(b.tag);
    s += '[';
    s += std::to_string(b.index);
    s += ']';
    // Text blobs print as quoted text. Any other blob prints its byte count, then at most 64 bytes
    // of hex, as in out[1](3)=0a0b0c.
    if (b.tag == kBlobText) {
      s += '=';
      s += quoted(b.text(), false);
    } else {
      s += '(';
      s += std::to_string(b.bytes.size());
      s += ")=";
      s += hexBytes(b.bytes, 64);
    }
    if (b.truncated) s += " truncated";
  }
  // Record flags follow the blobs. Truncation shows per blob here, not from the record's
  // kFlagTruncated bit.
  if (r.flags & kFlagSlotEmpty) s += " slot-empty";
  if (r.flags & kFlagReplaced) s += " recorded";
  return s;
}

std::string jsonLine(const Record& r, std::uint64_t n, std::uint64_t cycle, bool device, std::uint32_t dev) {
  // Builds one JSON object per record with its keys in a fixed order. offset is the record's byte
  // position in the capture, and name goes through quoted, so it is escaped like any other text.
  std::string s = "{\"n\":" + std::to_string(n) + ",\"offset\":" + std::to_string(r.offset) +
                  ",\"cycle\":" + std::to_string(cycle) + ",\"kind\":\"" + kindName(r.kind) +
                  "\",\"name\":" + quoted(name(r), true) + ",\"code\":" + std::to_string(r.code);
  // The device key appears only when hasDevice found one; the thread tag goes out as a quoted hex
  // string, not a number.
  if (device) s += ",\"device\":" + std::to_string(dev);
  s += ",\"thread\":\"" + hex(r.thread) + "\",\"complete\":" + (r.complete() ? "true" : "false");
  s += ",\"args\":[";
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i != 0) s += ',';
    s += argument(r.args[i], true);
  }
  s += "],\"result\":" + std::to_string(r.result);
  if (r.flags & kFlagTruncated) s += ",\"truncated\":true";
  if (r.flags & kFlagSlotEmpty) s += ",\"slotEmpty\":true";
  if (r.flags & kFlagReplaced) s += ",\"recorded\":true";
  s += ",\"blobs\":[";
  for (std::size_t i = 0; i < r.blobs.size(); ++i) {
    const Blob& b = r.blobs[i];
    // Each blob becomes an object with its tag name, index and byte count; a comma goes before
    // every blob but the first.
    s += std::string(i ? "," : "") + "{\"tag\":\"" + blobName(b.tag) + "\",\"index\":" + std::to_string(b.index) +
         ",\"length\":" + std::to_string(b.bytes.size());
    if (b.truncated) s += ",\"truncated\":true";
    // Text and info blobs carry their text. All others carry their full bytes as hex, never cut at
    // 64 as text lines are.
    if (b.tag == kBlobText || b.tag == kBlobInfo)
      s += ",\"text\":" + quoted(b.text(), true);
    else
      s += ",\"hex\":\"" + hexBytes(b.bytes, SIZE_MAX) + "\"";
    s += "}";
  }
  return s + "]}";
}

}  // namespace

std::string headerLine(const CaptureHeader& c, std::uint64_t records, bool json) {
  // The names follow the Visible bits from bit 0 up, so bit i names kSources[i]; any bits above 6
  // are ignored.
  static const char* const kSources[] = {
      "entries",     "services", "RTFindPhysMem", "RTReserveVirtualAddress", "RTMapMem", "host-program-lookup",
      "process-area"};
  std::string seen;
  for (int i = 0; i < 7; ++i)
    if (c.visible & (1u << i)) seen += std::string(seen.empty() ? "" : (json ? "\",\"" : " ")) + kSources[i];
  if (json)
    return "{\"format\":" + std::to_string(c.version) + ",\"deliverable\":\"" + c.deliverableName() +
           "\",\"pointerWidth\":" + std::to_string(c.pointerWidth) + ",\"visible\":[" +
           (seen.empty() ? "" : "\"" + seen + "\"") + "],\"records\":" + std::to_string(records) +
           ",\"dropped\":" + std::to_string(c.dropped) + ",\"bufferBytes\":" + std::to_string(c.bufferBytes) +
           (c.unfinished ? ",\"unfinished\":true}" : "}");
  // The text form is a comment line starting with "#". A pointer width of 4 reads "32-bit host",
  // and an unfinished capture adds how many whole records were read.
  return "# capture format " + std::to_string(c.version) + ", " + c.deliverableName() + ", " +
         std::to_string(c.pointerWidth * 8) + "-bit host, " + std::to_string(records) + " records, " +
         std::to_string(c.dropped) + " dropped, buffer " + std::to_string(c.bufferBytes) +
         " bytes; sees: " + (seen.empty() ? "nothing" : seen) +
         (c.unfinished ? "; unfinished: its recording host ended before the proxy finished it, " +
                             std::to_string(records) + " whole records read"
                       : "");
}

// Records must arrive in capture order, because the cycle carries over from one call to the next.
std::string Dumper::line(const Record& r, std::uint64_t n) {
  std::uint32_t dev = 0;
  const bool device = hasDevice(r, dev);
  if (device) {
    // A StartReadInputs raises its device's count before the line is built, so it and that
    // device's later records show the new cycle. Records without a device reuse the last one's, so
    // a service call after device 2's fifth start shows cycle 5.
    if (r.code == kEntryStartReadInputs) ++cycles_[dev];
    cycle_ = cycles_[dev];
  }
  return json_ ? jsonLine(r, n, cycle_, device, dev) : textLine(r, n, cycle_, device, dev);
}

std::vector<std::string> dumpLines(const Capture& c, bool json) {
  std::vector<std::string> lines;
  Dumper d(json);
  // Records are numbered from 0 by their position. One Dumper spans the whole capture, so cycle
  // counts carry across all records.
  for (std::size_t i = 0; i < c.records.size(); ++i) lines.push_back(d.line(c.records[i], i));
  return lines;
}

}  // namespace capture
