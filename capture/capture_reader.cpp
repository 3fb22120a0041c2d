#include "capture_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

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

bool knownCode(std::uint16_t kind, std::uint16_t code) {
  switch (kind) {
    case kKindInfo:
      return code == 0;
    case kKindEntry:
      return entryName(code) != nullptr;
    case kKindService:
      return serviceName(code) != nullptr;
    case kKindPlatform:
      return platformName(code) != nullptr;
    default:
      return false;
  }
}

bool readRecord(const std::uint8_t* data, std::size_t at, std::size_t end, Record& r, ReadError& e) {
  const std::uint32_t length = get<std::uint32_t>(data + at + kRecLength);
  if (length < kRecordHeaderSize)
    return fail(e, at, "record length " + std::to_string(length) + " is below the 16-byte record header");
  if (length % 8 != 0) return fail(e, at, "record length " + std::to_string(length) + " is not a multiple of 8");
  if (length > end - at)
    return fail(e, at,
                "record of " + std::to_string(length) + " bytes runs past the end of the capture (" +
                    std::to_string(end - at) + " bytes left)");
  r.offset = at;
  r.kind = get<std::uint16_t>(data + at + kRecKind);
  r.flags = get<std::uint16_t>(data + at + kRecFlags);
  r.thread = get<std::uint64_t>(data + at + kRecThread);
  if (r.kind < kKindInfo || r.kind > kKindPlatform)
    return fail(e, at + kRecKind, "unknown record kind " + std::to_string(r.kind));
  if (length < kCallHeaderSize)
    return fail(e, at, "record of " + std::to_string(length) + " bytes is shorter than a call's 32");
  r.code = get<std::uint16_t>(data + at + kCallCode);
  if (!knownCode(r.kind, r.code))
    return fail(e, at + kCallCode,
                "unknown code " + std::to_string(r.code) + " for record kind " + std::to_string(r.kind));
  const std::uint16_t argc = get<std::uint16_t>(data + at + kCallArgCount);
  const std::uint16_t blobs = get<std::uint16_t>(data + at + kCallBlobCount);
  if (argc > kMaxArgs)
    return fail(e, at + kCallArgCount,
                "argument count " + std::to_string(argc) + " is above " + std::to_string(kMaxArgs));
  if (kCallArgs + 8u * argc > length)
    return fail(e, at + kCallArgCount, std::to_string(argc) + " arguments do not fit the record");
  r.result = get<std::int64_t>(data + at + kCallResult);
  for (unsigned i = 0; i < argc; ++i) r.args.push_back(get<std::uint64_t>(data + at + kCallArgs + 8 * i));
  std::size_t p = at + kCallArgs + 8u * argc;
  const std::size_t recordEnd = at + length;
  for (unsigned i = 0; i < blobs; ++i) {
    if (recordEnd - p < kBlobHeaderSize)
      return fail(e, p, "blob " + std::to_string(i) + " of " + std::to_string(blobs) + " has no room for its header");
    Blob b;
    b.offset = p;
    b.tag = get<std::uint16_t>(data + p + kBlobTag);
    b.index = data[p + kBlobIndex];
    const std::uint8_t bf = data[p + kBlobFlags];
    if (b.tag < kBlobIn || b.tag > kBlobInfo) return fail(e, p + kBlobTag, "unknown blob tag " + std::to_string(b.tag));
    if ((bf & ~kBlobTruncated) != 0) return fail(e, p + kBlobFlags, "unknown blob flags " + std::to_string(bf));
    b.truncated = (bf & kBlobTruncated) != 0;
    const std::uint32_t len = get<std::uint32_t>(data + p + kBlobLength);
    const std::size_t room = recordEnd - p - kBlobHeaderSize;
    if (len > room || padded(len) > room)
      return fail(
          e, p + kBlobLength,
          "blob of " + std::to_string(len) + " bytes runs past its record (" + std::to_string(room) + " bytes left)");
    b.bytes.assign(data + p + kBlobHeaderSize, data + p + kBlobHeaderSize + len);
    p += kBlobHeaderSize + padded(len);
    r.blobs.push_back(std::move(b));
  }
  return true;
}

// The 64-byte header at DATA of a capture of SIZE bytes in all.
bool readHeader(const std::uint8_t* data, std::uint64_t size, Capture& out, std::uint32_t& count, ReadError& e) {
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
  count = get<std::uint32_t>(data + kHdrRecordCount);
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

}  // namespace

bool readCapture(const std::uint8_t* data, std::size_t size, Capture& out, ReadError& e) {
  out = Capture{};
  std::uint32_t count = 0;
  if (!readHeader(data, size, out, count, e)) return false;
  std::size_t at = kFileHeaderSize;
  if (out.unfinished) {
    // Its records up to the first that was never begun (a zero length word:
    // the file was reserved zeroed) or that does not read whole.
    while (size - at >= kRecordHeaderSize && get<std::uint32_t>(data + at + kRecLength) != 0) {
      Record r;
      ReadError cut;
      if (!readRecord(data, at, size, r, cut)) break;
      at += get<std::uint32_t>(data + at + kRecLength);
      out.records.push_back(std::move(r));
    }
    return true;
  }
  while (at < size) {
    if (size - at < kRecordHeaderSize) return fail(e, at, "the capture ends inside a record header");
    if (out.records.size() == count)
      return fail(e, at, "a record beyond the " + std::to_string(count) + " the header counts");
    Record r;
    if (!readRecord(data, at, size, r, e)) return false;
    at += get<std::uint32_t>(data + at + kRecLength);
    out.records.push_back(std::move(r));
  }
  if (out.records.size() != count)
    return fail(e, size,
                "the header counts " + std::to_string(count) + " records, the capture holds " +
                    std::to_string(out.records.size()));
  return true;
}

// Only a regular file is read (a directory, a device such as /dev/zero or a
// FIFO without a writer would fail, never end or block), and only once its
// header has said it is a capture of exactly the file's size, so what is read
// into memory is a capture's bytes, never whatever a file happens to hold.
bool readCaptureFile(const std::string& path, Capture& out, ReadError& e) {
  out = Capture{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(e, 0, "cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(e, 0, path + " is not a regular file");
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(e, 0, "cannot open " + path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t header[kFileHeaderSize] = {};
  f.read(reinterpret_cast<char*>(header), static_cast<std::streamsize>(std::min<std::uint64_t>(size, sizeof header)));
  std::uint32_t count = 0;
  if (!readHeader(header, size, out, count, e)) return false;
  if (size > std::numeric_limits<std::size_t>::max()) return fail(e, 0, "the capture is larger than memory can hold");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uint64_t>(f.gcount()) != size)
    return fail(e, static_cast<std::size_t>(f.gcount()), "cannot read " + path);
  return readCapture(bytes.data(), bytes.size(), out, e);
}

}  // namespace capture
