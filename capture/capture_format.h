// The capture format: what the recording proxy writes and the reader reads.
// Little-endian throughout; capture/FORMAT.md describes it byte by byte.
//
// A capture is a 64-byte file header followed by records. Every record starts
// with a 16-byte record header whose first word is the record's whole length
// (a multiple of 8), so a reader can step over a record it does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the capture's words are stored as the machine holds them");

namespace capture {

constexpr char kMagic[8] = {'I', 'O', 'D', 'R', 'V', 'C', 'A', 'P'};
constexpr std::uint16_t kVersion = 2;
constexpr std::size_t kFileHeaderSize = 64;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kCallHeaderSize = 32;  // record header + the call's fixed fields
constexpr std::size_t kBlobHeaderSize = 8;
constexpr std::size_t kMaxArgs = 8;

// File header, by byte offset.
enum FileHeaderOffset : std::size_t {
  kHdrMagic = 0,          // 8 bytes "IODRVCAP"
  kHdrVersion = 8,        // u16
  kHdrHeaderSize = 10,    // u16, 64
  kHdrDeliverable = 12,   // u8, Deliverable
  kHdrPointerWidth = 13,  // u8, 4 or 8: the width of the host's table words
  kHdrVisible = 14,       // u16, Visible bits
  kHdrRecordCount = 16,   // u32
  kHdrState = 20,         // u32, CaptureState
  kHdrDropped = 24,       // u64, records not written because the buffer was full
  kHdrBodyBytes = 32,     // u64, bytes of records after the header
  kHdrBufferBytes = 40,   // u64, the buffer reserved for records
  kHdrReserved48 = 48,    // 16 bytes, 0
};

enum Deliverable : std::uint8_t { kQmxdrv = 1, kHalvex = 2 };

// Whether the proxy finished the capture. While the host runs, the capture
// file holds the header with kStateRecording (its counts still 0) and the
// records written so far, then zeros up to the reserved size; at unload the
// header is finished and the file cut to its records.
enum CaptureState : std::uint32_t { kStateFinished = 0, kStateRecording = 1 };

// What the proxy could see. A bit that is clear means that source is absent
// from the capture, not that nothing happened there.
enum Visible : std::uint16_t {
  kSeesEntries = 1u << 0,         // entry calls of the host
  kSeesServices = 1u << 1,        // the driver's calls of the host services
  kSeesFindPhysMem = 1u << 2,     // the wrapped library's RTFindPhysMem import, patched
  kSeesReserveVirtual = 1u << 3,  // RTReserveVirtualAddress, patched
  kSeesMapMem = 1u << 4,          // RTMapMem, patched
  kSeesHostLookup = 1u << 5,      // the host-program lookup (dlsym / GetProcAddress), patched
  kSeesProcessArea = 1u << 6,     // halvex's process area after each IODrvFctConfigureDevice, and the
                                  // slaves' outputs after each IODrvFctDoneWriteOutputs
  kVisibleAll = 0x7F,
};

// Record header, by byte offset from the record's start.
enum RecordHeaderOffset : std::size_t {
  kRecLength = 0,  // u32, whole record, multiple of 8, at least 16
  kRecKind = 4,    // u16, RecordKind
  kRecFlags = 6,   // u16, RecordFlags
  kRecThread = 8,  // u64, the calling thread (an opaque tag, equal for one thread)
};

enum RecordKind : std::uint16_t {
  kKindInfo = 1,      // texts about the recording: the proxy's and the wrapped library's paths
  kKindEntry = 2,     // one call of a driver entry by the host
  kKindService = 3,   // one call of a host service by the driver
  kKindPlatform = 4,  // one platform call of the driver outside the service table
};

enum RecordFlags : std::uint16_t {
  kFlagComplete = 1u << 0,   // the call returned and the record holds its result
  kFlagTruncated = 1u << 1,  // a blob holds fewer bytes than the call handed over
  kFlagSlotEmpty = 1u << 2,  // service: the host's slot was null, the default went back
  kFlagReplaced = 1u << 3,   // platform lookup: the driver got the proxy's recording function
};

// Kinds 2..4 (calls) continue the header with these fields.
enum CallOffset : std::size_t {
  kCallCode = 16,       // u16: entry (EntryCode), service slot or PlatformCode
  kCallArgCount = 18,   // u16, at most kMaxArgs
  kCallBlobCount = 20,  // u16
  kCallReserved = 22,   // u16, 0
  kCallResult = 24,     // i64, the result widened with its sign (pointers: zero-extended)
  kCallArgs = 32,       // u64 [arg count], each argument as the word the caller passed
};
// An Info record has the call layout with code 0, no arguments and result 0.

// Entries: the host's 32-bit byte offset of the entry's table word; the two
// exports that have no table word get codes above the table.
enum EntryCode : std::uint16_t {
  kEntryIODrvInit = 4,
  kEntryExit = 8,
  kEntryGetId = 12,
  kEntryGetVersion = 16,
  kEntryGetDescription = 20,
  kEntryGetModuleName = 24,
  kEntryGetDeviceFlags = 28,
  kEntryGetIORange = 32,
  kEntryStartConfigureIONet = 36,
  kEntryConfigureIONet = 40,
  kEntryDoneConfigureIONet = 44,
  kEntryConfigureModule = 48,
  kEntryConfigureDevice = 52,
  kEntryStartWriteOutputs = 56,
  kEntryWriteOutputs = 60,
  kEntryDoneWriteOutputs = 64,
  kEntryStartReadInputs = 72,
  kEntryReadInputs = 76,
  kEntryDoneReadInputs = 80,
  kEntryGetExtRefTable = 136,
  kEntryLibReserved = 140,
  kEntryLibGetState = 144,
  kEntryGetRevision = 176,
  kEntryFctInitExport = 0x1000,  // the exported _IODrvFctInit, called by the host directly
  kEntryMarkerExport = 0x1001,   // the exported marker (_QMXDrv_dll / _Halvex_dll)
};

// Services: the host's 32-bit byte offset of the slot.
enum ServiceCode : std::uint16_t {
  kSvcFileOpen = 72,
  kSvcFileClose = 76,
  kSvcFileRead = 80,
  kSvcInWord = 148,
  kSvcOutWord = 160,
  kSvcOutDword = 164,
  kSvcPrint = 172,
  kSvcFileGetSize = 324,
};

enum PlatformCode : std::uint16_t {
  kPlatFindPhysMem = 1,     // args phys, size, flags; result the address
  kPlatReserveVirtual = 2,  // args *address before, size, flags, *address after
  kPlatMapMem = 3,          // args phys, virt, size, flags
  kPlatLookup = 16,         // args module handle, the address found (0: none); blob: the name
  kPlatIsVMware = 17,       // the host program's functions: no args, result the answer
  kPlatIsCongatec = 18,
  kPlatUseCongatecMemoryPCI = 19,
  kPlatGetCongatecMemoryPCIBase = 20,
};

// A blob: 8-byte header (u16 tag, u8 index, u8 flags, u32 length), the
// bytes, zero padding to a multiple of 8.
enum BlobOffset : std::size_t { kBlobTag = 0, kBlobIndex = 2, kBlobFlags = 3, kBlobLength = 4 };
enum BlobTag : std::uint16_t {
  kBlobIn = 1,           // a host buffer as the driver found it, before the call; index: the argument
  kBlobOut = 2,          // a host buffer as the host got it back, after the call; index: the argument
  kBlobText = 3,         // a zero-terminated text (without its zero); index: the argument, or 0 for print
  kBlobTableBefore = 4,  // the host's function table words before IODrvInit (pointer-wide words)
  kBlobTableAfter = 5,   // the host's function table words after the call
  kBlobProcessArea = 6,  // halvex's whole process area after IODrvFctConfigureDevice
  kBlobModConf = 7,      // IODrvFctConfigureModule: index 0..5, the six blocks in record order
  kBlobBusDesc = 8,      // IODrvFctConfigureDevice: index 0 the description, 1 the first entry,
                         // 2 the list of further entries (each entry's bytes one after the other)
  kBlobInfo = 9,         // Info: index 0 the proxy's path, 1 the wrapped library, 2 the settings file
  kBlobOutputs = 10,     // halvex's IODrvFctDoneWriteOutputs: index 0, for each slave record in use after
                         // the last IODrvFctConfigureDevice (in slot order) its slot (u8), its output
                         // byte count n (u8) and those n bytes of abOutputs
};
enum BlobFlags : std::uint8_t { kBlobTruncated = 1u << 0 };

// The most bytes one blob holds; a larger buffer is recorded up to this many
// bytes and the blob and its record are marked truncated.
constexpr std::size_t kMaxBlobBytes = 1u << 20;

constexpr std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Little-endian stores and loads at any byte position (x86 builds only, so a
// plain copy is little-endian).
template <typename T>
inline void put(std::uint8_t* p, T v) {
  static_assert(sizeof(T) <= 8);
  std::memcpy(p, &v, sizeof v);
}
template <typename T>
inline T get(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The name of an entry, a service slot or a platform call, or null.
const char* entryName(std::uint16_t code);
const char* serviceName(std::uint16_t code);
const char* platformName(std::uint16_t code);

}  // namespace capture
