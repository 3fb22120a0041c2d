// Reading a capture: every length and count is checked against the bytes
// there are and against the format's limits, and anything that does not fit
// gives an error naming the byte offset where the reader found it. No input
// makes it read outside the data. A capture file is read as a stream, one
// record at a time, so a reader holds one record however long the capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "capture_format.h"

namespace capture {

struct Blob {
  std::uint16_t tag = 0;
  std::uint8_t index = 0;
  bool truncated = false;
  std::uint64_t offset = 0;  // of the blob header in the file
  std::vector<std::uint8_t> bytes;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct Record {
  std::uint64_t offset = 0;  // of the record in the file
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

// Bytes where a stream holds them (a view: nothing is copied).
struct Bytes {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const std::uint8_t* data() const { return p; }
  const std::uint8_t* begin() const { return p; }
  const std::uint8_t* end() const { return p + n; }
  std::uint8_t operator[](std::size_t i) const { return p[i]; }
};

// A blob as RecordStream::next(RecordView&) reads it: its bytes in place.
struct BlobView {
  std::uint16_t tag = 0;
  std::uint8_t index = 0;
  bool truncated = false;
  std::uint64_t offset = 0;  // of the blob header in the file
  Bytes bytes;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// A call's arguments, as many as the record holds (at most kMaxArgs).
struct Args {
  std::uint64_t v[kMaxArgs] = {};
  std::size_t n = 0;
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  std::uint64_t operator[](std::size_t i) const { return v[i]; }
  const std::uint64_t* begin() const { return v; }
  const std::uint64_t* end() const { return v + n; }
};

// A record with the same fields as Record, checked as Record is, whose blobs'
// bytes are views into the stream's read buffer: valid until the stream is
// told it may let them go (RecordStream::release). Read into the same view
// again, it allocates nothing once its blob list is long enough.
struct RecordView {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // of the whole record in the file
  std::uint16_t kind = 0;
  std::uint16_t flags = 0;
  std::uint64_t thread = 0;
  std::uint16_t code = 0;
  Args args;
  std::int64_t result = 0;
  std::vector<BlobView> blobs;

  bool complete() const { return (flags & kFlagComplete) != 0; }
  const BlobView* find(std::uint16_t tag, std::uint8_t index = 0) const {
    for (const BlobView& b : blobs)
      if (b.tag == tag && b.index == index) return &b;
    return nullptr;
  }
};

// What the file header says.
struct CaptureHeader {
  std::uint16_t version = 0;
  Deliverable deliverable = kQmxdrv;
  std::uint8_t pointerWidth = 0;
  std::uint16_t visible = 0;
  std::uint32_t recordCount = 0;  // the records the header counts
  std::uint64_t dropped = 0;
  std::uint64_t bufferBytes = 0;
  // The proxy never finished it (its host ended first): the records are the
  // whole ones up to the first zero length word or cut record.
  bool unfinished = false;

  const char* deliverableName() const { return deliverable == kHalvex ? "halvex" : "qmxdrv"; }
};

// A capture read whole: for small captures and tests. The tools read a file
// with RecordStream instead.
struct Capture : CaptureHeader {
  std::vector<Record> records;
};

struct ReadError {
  std::uint64_t offset = 0;
  std::string what;
  std::string message() const { return "offset " + std::to_string(offset) + ": " + what; }
};

// The most bytes one record holds: its call fields, eight arguments and its
// blobs; the largest the proxy writes (a ReadInputs with its buffer before and
// after, 1 MiB each) takes a little over 2 MiB.
constexpr std::size_t kMaxRecordBytes = 4u << 20;

// A capture's records one after the other, from memory or from a regular
// file, each checked as it is read; the header is checked when it is opened.
// Memory: the record being read (at most kMaxRecordBytes) and a read buffer.
class RecordStream {
 public:
  RecordStream() = default;
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // A capture in memory (the bytes stay the caller's).
  bool open(const std::uint8_t* data, std::size_t size, ReadError& error);
  // A capture file: only a regular file, and only once its header has said
  // it is a capture of exactly the file's size; otherwise an error at offset 0
  // or where the header says otherwise.
  bool openFile(const std::string& path, ReadError& error);

  const CaptureHeader& header() const { return header_; }
  // The next record into r: true; false at the end (error.what empty) or at
  // a record that does not fit (error says where and why).
  bool next(Record& r, ReadError& error);
  // The same, the record's blobs as views into the stream's read buffer
  // (the same checks, the same errors): they stay valid, with those of every
  // record read after it, until release() lets go of the record's offset.
  // Memory: the records not let go of and a read buffer.
  bool next(RecordView& r, ReadError& error) {
    holding_ = true;
    return header_.unfinished ? read(r, error) : step(r, error);
  }
  // Views of records before OFFSET are no longer used.
  void release(std::uint64_t offset) {
    // Most often no piece can go yet: only the mark moves.
    if (offset < freeFrom_) {
      if (offset > keepFrom_) keepFrom_ = offset;
      return;
    }
    releasePieces(offset);
  }
  // The records read so far (the number of the next one).
  std::uint64_t count() const { return count_; }

 private:
  bool bytesAt(std::uint64_t offset, std::size_t n, std::uint8_t* to);  // from a file
  bool readHeader(ReadError& error);
  bool read(RecordView& r, ReadError& error);  // next() of either kind
  bool step(RecordView& r, ReadError& error);  // the record at at_, checked
  const std::uint8_t* view(std::size_t n);
  void releasePieces(std::uint64_t offset);
  void noteFreeFrom();  // freeFrom_ after the pieces changed

  CaptureHeader header_;
  const std::uint8_t* data_ = nullptr;  // in memory, or
  int fd_ = -1;                         // a file
  std::uint64_t size_ = 0;              // of the whole capture
  std::uint64_t at_ = 0;                // the next record's offset
  std::uint64_t count_ = 0;
  // A file's bytes read ahead, in pieces that stay in place while a view
  // into them may be used: bytes of them from the file's offset at.
  struct Piece {
    std::uint64_t at = 0;
    std::size_t bytes = 0;
    const std::uint8_t* first = nullptr;  // the byte at offset at
    std::vector<std::uint8_t> data;
  };
  std::deque<Piece> pieces_;
  std::vector<Piece> sparePieces_;  // let go of, read into again
  std::uint64_t keepFrom_ = 0;      // views from here on are used
  // From this release offset on, release() lets the first piece go: its end,
  // if a piece follows it (else never).
  std::uint64_t freeFrom_ = ~std::uint64_t{0};
  // The last piece read: its bytes from lastAt_ to lastEnd_ are at lastFirst_.
  std::uint64_t lastAt_ = 0, lastEnd_ = 0;
  const std::uint8_t* lastFirst_ = nullptr;
  bool holding_ = false;  // views are handed out: pieces go only on release()
  RecordView scratch_;    // next(Record&) reads through it
  bool failed_ = false;
  bool ended_ = false;  // an unfinished capture's last whole record was read
};

// Parses a whole capture; on false, error says where and why.
bool readCapture(const std::uint8_t* data, std::size_t size, Capture& out, ReadError& error);
// The same for a file; a file that cannot be read is an error at offset 0.
bool readCaptureFile(const std::string& path, Capture& out, ReadError& error);

// Dump lines, one record at a time, with cycles numbered: a device's cycle
// starts at its IODrvFctStartReadInputs, and every record shows the cycle of
// the device of the entry it belongs to.
class Dumper {
 public:
  explicit Dumper(bool json) : json_(json) {}
  // The line of record number n (no trailing newline); records in order.
  std::string line(const Record& r, std::uint64_t n);

 private:
  bool json_;
  std::map<std::uint32_t, std::uint64_t> cycles_;  // per device
  std::uint64_t cycle_ = 0;
};

// One line per record of a capture read whole.
std::vector<std::string> dumpLines(const Capture& capture, bool json);
// The header line; records: how many records the capture holds.
std::string headerLine(const CaptureHeader& header, std::uint64_t records, bool json);
inline std::string headerLine(const Capture& capture, bool json) {
  return headerLine(capture, capture.records.size(), json);
}

}  // namespace capture
