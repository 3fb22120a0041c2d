// Offsets past 2 GiB on a 32-bit build too.
#define _FILE_OFFSET_BITS 64

#include "capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace capture {

const char* entryName(std::uint16_t code) {
  switch (code) {
    case kEntryIODrvInit:
      return "IODrvInit";
    case kEntryExit:
      return "IODrvFctExit";
    case kEntryGetId:
      return "IODrvFctGetId";
    case kEntryGetVersion:
      return "IODrvFctGetVersion";
    case kEntryGetDescription:
      return "IODrvFctGetDescription";
    case kEntryGetModuleName:
      return "IODrvFctGetModuleName";
    case kEntryGetDeviceFlags:
      return "IODrvFctGetDeviceFlags";
    case kEntryGetIORange:
      return "IODrvFctGetIORange";
    case kEntryStartConfigureIONet:
      return "IODrvFctStartConfigureIONet";
    case kEntryConfigureIONet:
      return "IODrvFctConfigureIONet";
    case kEntryDoneConfigureIONet:
      return "IODrvFctDoneConfigureIONet";
    case kEntryConfigureModule:
      return "IODrvFctConfigureModule";
    case kEntryConfigureDevice:
      return "IODrvFctConfigureDevice";
    case kEntryStartWriteOutputs:
      return "IODrvFctStartWriteOutputs";
    case kEntryWriteOutputs:
      return "IODrvFctWriteOutputs";
    case kEntryDoneWriteOutputs:
      return "IODrvFctDoneWriteOutputs";
    case kEntryStartReadInputs:
      return "IODrvFctStartReadInputs";
    case kEntryReadInputs:
      return "IODrvFctReadInputs";
    case kEntryDoneReadInputs:
      return "IODrvFctDoneReadInputs";
    case kEntryGetExtRefTable:
      return "IODrvFctGetExtRefTable";
    case kEntryLibReserved:
      return "IODrvFctLibReserved";
    case kEntryLibGetState:
      return "IODrvFctLibGetState";
    case kEntryGetRevision:
      return "IODrvFctGetRevision";
    case kEntryFctInitExport:
      return "IODrvFctInit";
    case kEntryMarkerExport:
      return "marker";
    default:
      return nullptr;
  }
}

const char* serviceName(std::uint16_t code) {
  switch (code) {
    case kSvcFileOpen:
      return "IODrvHostFileOpen";
    case kSvcFileClose:
      return "IODrvHostFileClose";
    case kSvcFileRead:
      return "IODrvHostFileRead";
    case kSvcInWord:
      return "IODrvHostInWord";
    case kSvcOutWord:
      return "IODrvHostOutWord";
    case kSvcOutDword:
      return "IODrvHostOutDword";
    case kSvcPrint:
      return "IODrvHostPrint";
    case kSvcFileGetSize:
      return "IODrvHostFileGetSize";
    default:
      return nullptr;
  }
}

const char* platformName(std::uint16_t code) {
  switch (code) {
    case kPlatFindPhysMem:
      return "RTFindPhysMem";
    case kPlatReserveVirtual:
      return "RTReserveVirtualAddress";
    case kPlatMapMem:
      return "RTMapMem";
    case kPlatLookup:
      return "lookup";
    case kPlatIsVMware:
      return "_isVMware";
    case kPlatIsCongatec:
      return "_isCongatec";
    case kPlatUseCongatecMemoryPCI:
      return "_useCongatecMemoryPCI";
    case kPlatGetCongatecMemoryPCIBase:
      return "_getCongatecMemoryPCIBaseAddress";
    default:
      return nullptr;
  }
}

const Blob* Record::find(std::uint16_t tag, std::uint8_t index) const {
  for (const Blob& b : blobs)
    if (b.tag == tag && b.index == index) return &b;
  return nullptr;
}

namespace {

bool fail(ReadError& e, std::size_t offset, std::string what) {
  e.offset = offset;
  e.what = std::move(what);
  return false;
}

// The entries' codes by table word (a multiple of 4 up to 176), found once
// from their names (before main: no guard to pass on every record).
const std::array<bool, 45> kEntryWords = [] {
  std::array<bool, 45> known{};
  for (std::size_t i = 0; i < known.size(); ++i) known[i] = entryName(static_cast<std::uint16_t>(4 * i)) != nullptr;
  return known;
}();

bool knownCode(std::uint16_t kind, std::uint16_t code) {
  switch (kind) {
    case kKindInfo:
      return code == 0;
    case kKindEntry:
      // By table word; then the two exports.
      if (code % 4 == 0 && code / 4 < kEntryWords.size()) return kEntryWords[code / 4];
      return entryName(code) != nullptr;
    case kKindService:
      return serviceName(code) != nullptr;
    case kKindPlatform:
      return platformName(code) != nullptr;
    default:
      return false;
  }
}

// The fields of a record whose LENGTH bytes (checked against the capture's
// end and the limit already) are at REC; AT is the record's offset in the
// file, for the offsets an error names. The blobs' bytes are views into REC.
// R's blob list is reused: a reader that reads into the same view allocates
// nothing once it is long enough.
// Inlined into RecordStream::step, its one caller on the way of every record.
[[gnu::always_inline]] inline bool readRecord(const std::uint8_t* rec, std::uint64_t at, std::uint32_t length,
                                              RecordView& r, ReadError& e) {
  r.args.n = 0;
  r.result = 0;
  r.code = 0;
  r.offset = at;
  r.length = length;
  r.blobs.clear();
  r.kind = get<std::uint16_t>(rec + kRecKind);
  r.flags = get<std::uint16_t>(rec + kRecFlags);
  r.thread = get<std::uint64_t>(rec + kRecThread);
  if (r.kind < kKindInfo || r.kind > kKindPlatform)
    return fail(e, at + kRecKind, "unknown record kind " + std::to_string(r.kind));
  if (length < kCallHeaderSize)
    return fail(e, at, "record of " + std::to_string(length) + " bytes is shorter than a call's 32");
  r.code = get<std::uint16_t>(rec + kCallCode);
  if (!knownCode(r.kind, r.code))
    return fail(e, at + kCallCode,
                "unknown code " + std::to_string(r.code) + " for record kind " + std::to_string(r.kind));
  const std::uint16_t argc = get<std::uint16_t>(rec + kCallArgCount);
  const std::uint16_t blobs = get<std::uint16_t>(rec + kCallBlobCount);
  if (argc > kMaxArgs)
    return fail(e, at + kCallArgCount,
                "argument count " + std::to_string(argc) + " is above " + std::to_string(kMaxArgs));
  if (kCallArgs + 8u * argc > length)
    return fail(e, at + kCallArgCount, std::to_string(argc) + " arguments do not fit the record");
  r.result = get<std::int64_t>(rec + kCallResult);
  // Most calls have at most four: copied as four (a fixed-size copy, no
  // call), the words past the count not counted.
  if (argc <= 4 && kCallArgs + 32u <= length)
    std::memcpy(r.args.v, rec + kCallArgs, 32);
  else
    std::memcpy(r.args.v, rec + kCallArgs, 8u * argc);
  r.args.n = argc;
  std::size_t p = kCallArgs + 8u * argc;
  for (unsigned i = 0; i < blobs; ++i) {
    if (length - p < kBlobHeaderSize)
      return fail(e, at + p,
                  "blob " + std::to_string(i) + " of " + std::to_string(blobs) + " has no room for its header");
    BlobView& b = r.blobs.emplace_back();
    b.offset = at + p;
    b.tag = get<std::uint16_t>(rec + p + kBlobTag);
    b.index = rec[p + kBlobIndex];
    const std::uint8_t bf = rec[p + kBlobFlags];
    if (b.tag < kBlobIn || b.tag > kBlobOutputs)
      return fail(e, b.offset + kBlobTag, "unknown blob tag " + std::to_string(b.tag));
    if ((bf & ~kBlobTruncated) != 0) return fail(e, b.offset + kBlobFlags, "unknown blob flags " + std::to_string(bf));
    b.truncated = (bf & kBlobTruncated) != 0;
    const std::uint32_t len = get<std::uint32_t>(rec + p + kBlobLength);
    const std::size_t room = length - p - kBlobHeaderSize;
    if (len > room || padded(len) > room)
      return fail(
          e, b.offset + kBlobLength,
          "blob of " + std::to_string(len) + " bytes runs past its record (" + std::to_string(room) + " bytes left)");
    if (len > kMaxBlobBytes)
      return fail(e, b.offset + kBlobLength,
                  "blob of " + std::to_string(len) + " bytes is above the " + std::to_string(kMaxBlobBytes) +
                      " a blob holds at most");
    b.bytes = Bytes{rec + p + kBlobHeaderSize, len};
    p += kBlobHeaderSize + padded(len);
  }
  return true;
}

// The view's fields copied into R, whose vectors are reused.
void copyRecord(const RecordView& v, Record& r) {
  r.offset = v.offset;
  r.kind = v.kind;
  r.flags = v.flags;
  r.thread = v.thread;
  r.code = v.code;
  r.args.assign(v.args.begin(), v.args.end());
  r.result = v.result;
  r.blobs.resize(v.blobs.size());
  for (std::size_t i = 0; i < v.blobs.size(); ++i) {
    const BlobView& from = v.blobs[i];
    Blob& b = r.blobs[i];
    b.tag = from.tag;
    b.index = from.index;
    b.truncated = from.truncated;
    b.offset = from.offset;
    b.bytes.assign(from.bytes.begin(), from.bytes.end());
  }
}

// The 64-byte header at DATA of a capture of SIZE bytes in all.
bool checkHeader(const std::uint8_t* data, std::uint64_t size, CaptureHeader& out, ReadError& e) {
  if (size < kFileHeaderSize)
    return fail(e, size, "the capture ends inside its 64-byte header (" + std::to_string(size) + " bytes)");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail(e, kHdrMagic, "not a capture (no IODRVCAP)");
  out.version = get<std::uint16_t>(data + kHdrVersion);
  if (out.version != kVersion)
    return fail(e, kHdrVersion,
                "format version " + std::to_string(out.version) + ", this reader knows " + std::to_string(kVersion));
  const std::uint16_t headerSize = get<std::uint16_t>(data + kHdrHeaderSize);
  if (headerSize != kFileHeaderSize)
    return fail(e, kHdrHeaderSize, "header size " + std::to_string(headerSize) + ", not 64");
  const std::uint8_t deliverable = data[kHdrDeliverable];
  if (deliverable != kQmxdrv && deliverable != kHalvex)
    return fail(e, kHdrDeliverable, "unknown deliverable " + std::to_string(deliverable));
  out.deliverable = static_cast<Deliverable>(deliverable);
  out.pointerWidth = data[kHdrPointerWidth];
  if (out.pointerWidth != 4 && out.pointerWidth != 8)
    return fail(e, kHdrPointerWidth, "pointer width " + std::to_string(out.pointerWidth) + ", not 4 or 8");
  out.visible = get<std::uint16_t>(data + kHdrVisible);
  if ((out.visible & ~kVisibleAll) != 0)
    return fail(e, kHdrVisible, "unknown visibility bits " + std::to_string(out.visible));
  out.recordCount = get<std::uint32_t>(data + kHdrRecordCount);
  out.dropped = get<std::uint64_t>(data + kHdrDropped);
  const std::uint64_t body = get<std::uint64_t>(data + kHdrBodyBytes);
  out.bufferBytes = get<std::uint64_t>(data + kHdrBufferBytes);
  const std::uint32_t state = get<std::uint32_t>(data + kHdrState);
  if (state != kStateFinished && state != kStateRecording)
    return fail(e, kHdrState, "unknown capture state " + std::to_string(state));
  out.unfinished = state == kStateRecording;
  if (!out.unfinished && body != size - kFileHeaderSize)
    return fail(e, kHdrBodyBytes,
                "the header counts " + std::to_string(body) + " bytes of records, the file has " +
                    std::to_string(size - kFileHeaderSize));
  return true;
}

// A file is read this many bytes at a time (or a whole record, if larger).
constexpr std::size_t kReadAhead = 256u << 10;

}  // namespace

RecordStream::~RecordStream() {
  if (fd_ >= 0) close(fd_);
}

// N bytes at OFFSET (within the capture) to TO, or for a capture in memory
// nothing to copy: false when a file cannot be read.
bool RecordStream::bytesAt(std::uint64_t offset, std::size_t n, std::uint8_t* to) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd_, to + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// N bytes from the next record's offset on (within the capture): in place in
// memory, or in the pieces of a file's bytes read ahead; null when a file
// cannot be read. A piece stays in place while a view into it may be used.
const std::uint8_t* RecordStream::view(std::size_t n) {
  if (data_ != nullptr) return data_ + at_;
  // Most often within the last piece read.
  if (at_ >= lastAt_ && at_ + n <= lastEnd_) return lastFirst_ + (at_ - lastAt_);
  // The pieces no view uses go, their room kept for the next.
  lastAt_ = lastEnd_ = 0;
  while (!pieces_.empty() && (!holding_ || pieces_.front().at + pieces_.front().bytes <= keepFrom_)) {
    if (sparePieces_.size() < 2) sparePieces_.push_back(std::move(pieces_.front()));
    pieces_.pop_front();
  }
  noteFreeFrom();
  // Read ahead in one go where the file has more: most records are small.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at_, std::max<std::size_t>(n, kReadAhead)));
  Piece piece;
  if (!sparePieces_.empty()) {
    piece = std::move(sparePieces_.back());
    sparePieces_.pop_back();
  }
  piece.at = at_;
  piece.bytes = want;
  if (piece.data.size() < want) piece.data.resize(want);
  if (!bytesAt(at_, want, piece.data.data())) return nullptr;
  piece.first = piece.data.data();
  pieces_.push_back(std::move(piece));
  noteFreeFrom();
  const Piece& last = pieces_.back();
  lastAt_ = last.at;
  lastEnd_ = last.at + last.bytes;
  lastFirst_ = last.first;
  return last.first;
}

void RecordStream::releasePieces(std::uint64_t offset) {
  keepFrom_ = std::max(keepFrom_, offset);
  // The last piece stays until the next is read (the one after it starts
  // where it ends at the earliest).
  while (pieces_.size() > 1 && pieces_.front().at + pieces_.front().bytes <= keepFrom_) {
    if (sparePieces_.size() < 2) sparePieces_.push_back(std::move(pieces_.front()));
    pieces_.pop_front();
  }
  noteFreeFrom();
}

void RecordStream::noteFreeFrom() {
  freeFrom_ = pieces_.size() > 1 ? pieces_.front().at + pieces_.front().bytes : ~std::uint64_t{0};
}

bool RecordStream::readHeader(ReadError& e) {
  std::uint8_t header[kFileHeaderSize] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, sizeof header));
  if (data_ != nullptr)
    std::memcpy(header, data_, n);
  else if (!bytesAt(0, n, header))
    return fail(e, 0, std::string("cannot read the capture: ") + std::strerror(errno));
  header_ = CaptureHeader{};
  if (!checkHeader(header, size_, header_, e)) return false;
  at_ = kFileHeaderSize;
  count_ = 0;
  ended_ = false;
  pieces_.clear();
  noteFreeFrom();
  lastAt_ = lastEnd_ = 0;
  keepFrom_ = 0;
  holding_ = false;
  failed_ = false;
  return true;
}

bool RecordStream::open(const std::uint8_t* data, std::size_t size, ReadError& e) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  data_ = data;
  size_ = size;
  return readHeader(e);
}

// Only a regular file is read (a directory, a device such as /dev/zero or a
// FIFO without a writer would fail, never end or block), and only once its
// header has said it is a capture of exactly the file's size, so what is read
// is a capture's bytes, never whatever a file happens to hold.
bool RecordStream::openFile(const std::string& path, ReadError& e) {
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return fail(e, 0, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd_, &st) != 0) return fail(e, 0, "cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(e, 0, path + " is not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
  return readHeader(e);
}

// The one loop over a capture's records: the record at at_, checked against
// the header's count, the capture's end and the format's limits.
bool RecordStream::next(Record& r, ReadError& e) {
  holding_ = false;
  if (!read(scratch_, e)) return false;
  copyRecord(scratch_, r);
  return true;
}

bool RecordStream::read(RecordView& r, ReadError& e) {
  if (!header_.unfinished) return step(r, e);
  // A capture its host never finished ends at its first record never begun
  // (a zero length word: the file was reserved zeroed) or not whole: the
  // records before it are the capture.
  if (ended_ || step(r, e)) return !ended_;
  ended_ = true;
  failed_ = false;
  e = ReadError{};
  return false;
}

bool RecordStream::step(RecordView& r, ReadError& e) {
  e.offset = 0;
  e.what.clear();
  if (failed_) return fail(e, at_, "the capture could not be read past here");
  failed_ = true;  // until this record is whole
  const std::uint64_t left = size_ - at_;
  if (left == 0) {
    if (!header_.unfinished && count_ != header_.recordCount)
      return fail(e, size_,
                  "the header counts " + std::to_string(header_.recordCount) + " records, the capture holds " +
                      std::to_string(count_));
    failed_ = false;
    return false;
  }
  if (left < kRecordHeaderSize) return fail(e, at_, "the capture ends inside a record header");
  if (!header_.unfinished && count_ == header_.recordCount)
    return fail(e, at_, "a record beyond the " + std::to_string(header_.recordCount) + " the header counts");
  // Most often within the last piece read (or a capture in memory).
  const std::uint8_t* head = data_ != nullptr                                        ? data_ + at_
                             : at_ >= lastAt_ && at_ + kRecordHeaderSize <= lastEnd_ ? lastFirst_ + (at_ - lastAt_)
                                                                                     : view(kRecordHeaderSize);
  if (head == nullptr) return fail(e, at_, std::string("cannot read the capture: ") + std::strerror(errno));
  const std::uint32_t length = get<std::uint32_t>(head + kRecLength);
  if (length < kRecordHeaderSize)
    return fail(e, at_, "record length " + std::to_string(length) + " is below the 16-byte record header");
  if (length % 8 != 0) return fail(e, at_, "record length " + std::to_string(length) + " is not a multiple of 8");
  if (length > left)
    return fail(e, at_,
                "record of " + std::to_string(length) + " bytes runs past the end of the capture (" +
                    std::to_string(left) + " bytes left)");
  if (length > kMaxRecordBytes)
    return fail(e, at_,
                "record of " + std::to_string(length) + " bytes is above the " + std::to_string(kMaxRecordBytes) +
                    " a record holds at most");
  // Most often the whole record is in the piece its header is in.
  const std::uint8_t* rec = at_ + length <= lastEnd_ && at_ >= lastAt_ ? head : view(length);
  if (rec == nullptr) return fail(e, at_, std::string("cannot read the capture: ") + std::strerror(errno));
  if (!readRecord(rec, at_, length, r, e)) return false;
  at_ += length;
  ++count_;
  failed_ = false;
  return true;
}

bool readCapture(const std::uint8_t* data, std::size_t size, Capture& out, ReadError& e) {
  out = Capture{};
  RecordStream s;
  if (!s.open(data, size, e)) return false;
  static_cast<CaptureHeader&>(out) = s.header();
  for (Record r; s.next(r, e);) out.records.push_back(std::move(r));
  return e.what.empty();
}

bool readCaptureFile(const std::string& path, Capture& out, ReadError& e) {
  out = Capture{};
  RecordStream s;
  if (!s.openFile(path, e)) return false;
  static_cast<CaptureHeader&>(out) = s.header();
  for (Record r; s.next(r, e);) out.records.push_back(std::move(r));
  return e.what.empty();
}

}  // namespace capture
