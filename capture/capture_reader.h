// Reading a capture: every length and count is checked against the bytes
// there are, and anything that does not fit gives an error naming the byte
// offset where the reader found it. No input makes it read outside the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_format.h"

namespace capture {

struct Blob {
  std::uint16_t tag = 0;
  std::uint8_t index = 0;
  bool truncated = false;
  std::size_t offset = 0;  // of the blob header in the file
  std::vector<std::uint8_t> bytes;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct Record {
  std::size_t offset = 0;  // of the record in the file
  std::uint16_t kind = 0;
  std::uint16_t flags = 0;
  std::uint64_t thread = 0;
  std::uint16_t code = 0;
  std::vector<std::uint64_t> args;
  std::int64_t result = 0;
  std::vector<Blob> blobs;

  bool complete() const { return (flags & kFlagComplete) != 0; }
  // The first blob with this tag and index, or null.
  const Blob* find(std::uint16_t tag, std::uint8_t index = 0) const;
};

struct Capture {
  std::uint16_t version = 0;
  Deliverable deliverable = kQmxdrv;
  std::uint8_t pointerWidth = 0;
  std::uint16_t visible = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bufferBytes = 0;
  // The proxy never finished it (its host ended first): the records are the
  // whole ones up to the first zero length word or cut record.
  bool unfinished = false;
  std::vector<Record> records;

  const char* deliverableName() const { return deliverable == kHalvex ? "halvex" : "qmxdrv"; }
};

struct ReadError {
  std::size_t offset = 0;
  std::string what;
  std::string message() const { return "offset " + std::to_string(offset) + ": " + what; }
};

// Parses a whole capture; on false, error says where and why.
bool readCapture(const std::uint8_t* data, std::size_t size, Capture& out, ReadError& error);
// The same for a file; a file that cannot be read is an error at offset 0.
bool readCaptureFile(const std::string& path, Capture& out, ReadError& error);

// One line per record (no trailing newline), with cycles numbered: a device's
// cycle starts at its IODrvFctStartReadInputs, and every record shows the
// cycle of the device of the entry it belongs to.
std::vector<std::string> dumpLines(const Capture& capture, bool json);
std::string headerLine(const Capture& capture, bool json);

}  // namespace capture
