// The recording proxy: a library with exactly a driver's exports that stands
// where the driver stood, loads the real driver from beside itself, hands it
// the proxy's own service table and function table, and records everything
// the host and the driver say to each other into one buffer reserved at
// IODrvInit. On Linux that buffer is the capture file itself, mapped under a
// temporary name beside the capture: whatever ends the process, the records
// written are in the file. At unload the header is finished and the file
// renamed over the capture (the Windows build writes its buffer out then).
//
// What goes wrong where the host cannot see it (a capture that cannot be
// written, a settings line not understood, a wrapped library that is no
// driver, a buffer that fills) is said through the host's print service at
// the next entry outside the cyclic path.
//
// On the cyclic path (the six process data entries and the port services) a
// call claims its record with one atomic add, copies its arguments and bytes
// in, calls through and stores the result: no allocation, no lock, no system
// call. When the buffer is full, recording stops; calls still pass through
// and each record not written is counted.
//
// Built once per deliverable: IODRV_PROXY_QMXDRV or IODRV_PROXY_HALVEX.
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "../frame/function_table.h"
#include "../frame/host_services.h"
#include "../profibus/halvex.h"
#include "capture_writer.h"
#include "proxy_platform.h"

#if defined(IODRV_PROXY_QMXDRV)
#define IODRV_PROXY_NAME "qmxdrv"
#define IODRV_PROXY_MARKER QMXDrv_dll
#define IODRV_PROXY_MARKER_EXPORT "_QMXDrv_dll"
constexpr capture::Deliverable kDeliverable = capture::kQmxdrv;
#elif defined(IODRV_PROXY_HALVEX)
#define IODRV_PROXY_NAME "halvex"
#define IODRV_PROXY_MARKER Halvex_dll
#define IODRV_PROXY_MARKER_EXPORT "_Halvex_dll"
constexpr capture::Deliverable kDeliverable = capture::kHalvex;
#else
#error "build the proxy with IODRV_PROXY_QMXDRV or IODRV_PROXY_HALVEX"
#endif

extern "C" {
IODRV_EXPORT std::int32_t IODRV_CALL IODrvInit(IODrvHostServices* pHostServices, IODrvFunctionTable* pTable)
    IODRV_EXPORT_AS("_IODrvInit");
IODRV_EXPORT std::int32_t IODRV_CALL IODrvFctInit(void) IODRV_EXPORT_AS("_IODrvFctInit");
IODRV_EXPORT void IODRV_CALL IODRV_PROXY_MARKER(void) IODRV_EXPORT_AS(IODRV_PROXY_MARKER_EXPORT);
}

using namespace capture;

namespace {

typedef std::int32_t(IODRV_CALL* PFN_FctInit)(void);
typedef void(IODRV_CALL* PFN_Marker)(void);
// The full-word shape of the 16-bit port output: whatever the driver passes
// reaches the host unchanged.
typedef IODrvSWord(IODRV_CALL* PFN_OutWordFull)(IODrvWord ulPort, IODrvWord ulValue);

constexpr std::size_t kDefaultBufferBytes = std::size_t{16} << 20;
// The largest buffer a settings file may ask for: the disk space is taken
// at IODrvInit, and a 32-bit host has its address space to share.
constexpr std::size_t kMaxBufferBytes = sizeof(void*) == 8 ? std::size_t{4} << 30 : std::size_t{1} << 30;
constexpr const char* kMaxBufferText = sizeof(void*) == 8 ? "4G" : "1G";
constexpr std::size_t kMessageRoom = 4096;
// halvex touches a process-data buffer only when the whole request lies in
// one slave's sub-area (MODULE_DATA_SIZE bytes); a larger request, whatever
// its bit count wraps to, it leaves alone.
constexpr std::size_t kHalvexDataBytes = MODULE_DATA_SIZE;
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kTableWords = sizeof(IODrvFunctionTable) / sizeof(IODrvWord);
constexpr std::size_t kExtRefTableBytes = 36;
constexpr std::size_t kModuleNameRoom = 256;
constexpr std::size_t kTextRoom = 4096;
constexpr std::size_t kBusEntryBytes = 65;  // an entry without its list pointer
constexpr std::size_t kBusDescBytes = 75;   // the description without its entry pointer
constexpr int kBusEntriesRead = MAX_MODULES;

struct State {
  bool started;
  bool loaded;
  bool written;
  void* wrapped;
  PFN_IODrvInit init;
  PFN_FctInit fctInit;
  PFN_Marker marker;
  std::uint16_t visible;
  IODrvHostServices* hostServices;
  IODrvFunctionTable* hostTable;
  const std::uint8_t* processArea;
  std::size_t processAreaBytes;
  // The platform functions the wrapped library imported, as the loader bound them.
  void*(IODRV_CALL* realFind)(std::uint32_t, std::uint32_t, std::uint32_t);
  std::int32_t(IODRV_CALL* realReserve)(void**, std::uint32_t, std::uint32_t);
  std::int32_t(IODRV_CALL* realMap)(std::uint32_t, void*, std::uint32_t, std::uint32_t);
  void* hostFunction[4];
  char proxyPath[kPathMax];
  char wrappedPath[kPathMax];
  char settingsPath[kPathMax];
  char capturePath[kPathMax];
  char tempPath[kPathMax];
  char loadError[512];
  bool recording;               // the capture file is open and mapped (g_header)
  std::uint8_t* header;         // its 64-byte header, the records after it
  char messages[kMessageRoom];  // lines for the host's print service, not yet printed
};

// Found in the proxy's own file and in no driver: a wrapped library that
// holds these bytes is the proxy (itself, or a copy under the driver's
// name), which would load itself until the stack ran out.
__attribute__((used)) const char kProxyMark[] = "iodrv-recording-proxy, not a driver";

State g_state;
RecordBuffer g_buffer;
std::atomic<bool> g_fullReported{false};
// What the wrapped driver gets instead of the host's tables.
IODrvHostServices g_services;
IODrvFunctionTable g_table;
// The host's table as the proxy last left it: a word that differs from it
// later is one the host wrote.
IODrvFunctionTable g_hostLeft;

IODrvWord* words(IODrvFunctionTable* t) { return reinterpret_cast<IODrvWord*>(t); }
template <typename T>
std::uint64_t word(T v) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v));
  else if constexpr (std::is_signed_v<T>)
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else
    return static_cast<std::uint64_t>(v);
}

std::size_t blobRoom(std::size_t bytes) { return kBlobHeaderSize + padded(bytes); }

// The bytes of a host data buffer an entry hands over: size bytes, one byte
// for a single bit (size 0), none for a negative size or a null buffer.
std::size_t dataBytes(std::int32_t lSize, const void* p) {
  if (p == nullptr || lSize < 0) return 0;
  return lSize == 0 ? 1 : static_cast<std::size_t>(lSize);
}

// How many of those bytes the driver can touch, so the proxy reads no
// further than the driver would: halvex none of a request larger than a
// slave's sub-area; qmxdrv all (its 16-bit ISA path moves every byte).
std::size_t touchedBytes(std::size_t bytes) {
  if (kDeliverable == kHalvex && bytes > kHalvexDataBytes) return 0;
  return bytes < kMaxBlobBytes ? bytes : kMaxBlobBytes;
}

// One call record being filled: claimed before the call with room for every
// blob it may hold, completed after it.
class Call {
 public:
  Call(RecordKind kind, std::uint16_t code, std::initializer_list<std::uint64_t> args, std::size_t room) {
    const std::size_t size = kCallHeaderSize + 8 * args.size() + room;
    r_ = g_buffer.claim(size);
    if (r_ == nullptr) return;
    beginRecord(r_, size, kind, proxyplat::threadTag());
    putCall(r_, code, static_cast<std::uint16_t>(args.size()), 0);
    unsigned i = 0;
    for (std::uint64_t a : args) putArg(r_, i++, a);
    at_ = r_ + kCallArgs + 8 * args.size();
    end_ = r_ + size;
  }
  bool recording() const { return r_ != nullptr; }
  // Adds a blob of at most `limit` of the len bytes at src (the rest is
  // marked truncated).
  void blob(BlobTag tag, std::uint8_t index, const void* src, std::size_t len, std::size_t limit = kMaxBlobBytes) {
    if (r_ == nullptr) return;
    std::uint8_t flags = 0;
    if (len > limit) {
      len = limit;
      flags = kBlobTruncated;
      addFlags(r_, kFlagTruncated);
    }
    if (blobRoom(len) > static_cast<std::size_t>(end_ - at_)) return;  // not reserved: left out
    at_ = putBlob(at_, tag, index, flags, src, len);
    ++blobs_;
  }
  void text(BlobTag tag, std::uint8_t index, const char* s, std::size_t limit = kTextRoom) {
    if (s != nullptr) blob(tag, index, s, strnlen(s, limit + 1), limit);
  }
  // Room for a blob of len bytes that the caller fills, plus one spare byte
  // (for the zero a formatter stores); null when not recording. Reserve
  // textRoom(len) for it.
  std::uint8_t* blobSpace(BlobTag tag, std::uint8_t index, std::size_t len) {
    if (r_ == nullptr || textRoom(len) > static_cast<std::size_t>(end_ - at_)) return nullptr;
    std::uint8_t* p = at_;
    at_ = putBlob(at_, tag, index, 0, nullptr, len);
    ++blobs_;
    return p + kBlobHeaderSize;
  }
  static std::size_t textRoom(std::size_t len) { return kBlobHeaderSize + padded(len + 1); }
  void setArg(unsigned i, std::uint64_t v) {
    if (r_ != nullptr) putArg(r_, i, v);
  }
  void finish(std::int64_t result, std::uint16_t flags = 0) {
    if (r_ == nullptr) return;
    put<std::uint16_t>(r_ + kCallBlobCount, blobs_);
    putResult(r_, result);
    if (flags != 0) addFlags(r_, flags);
    completeRecord(r_);
  }

 private:
  std::uint8_t* r_ = nullptr;
  std::uint8_t* at_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::uint16_t blobs_ = 0;
};

// --- settings and start-up ---------------------------------------------------------

// The parts one after the other into out, cut to its size (what
// snprintf("%s%s...") gives, without a formatter: the Windows build then
// needs none from its runtime).
void joinText(char* out, std::size_t size, std::initializer_list<const char*> parts) {
  if (size == 0) return;
  std::size_t n = 0;
  for (const char* p : parts)
    for (; *p != '\0' && n + 1 < size; ++p) out[n++] = *p;
  out[n] = '\0';
}

// path's directory with a trailing separator ("" when it has none).
void directoryOf(const char* path, char* out, std::size_t size) {
  const char* slash = std::strrchr(path, '/');
#if defined(_WIN32)
  const char* back = std::strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
#endif
  const std::size_t n = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path + 1);
  const std::size_t kept = n < size ? n : size - 1;
  std::memcpy(out, path, kept);
  out[kept] = '\0';
}

bool isAbsolute(const char* p) {
#if defined(_WIN32)
  if (p[0] != '\0' && p[1] == ':') return true;
  if (p[0] == '\\') return true;
#endif
  return p[0] == '/';
}

void resolve(const char* dir, const char* value, char* out) {
  if (isAbsolute(value))
    joinText(out, kPathMax, {value});
  else
    joinText(out, kPathMax, {dir, value});
}

// "16M", "4096", "1G": a byte count; false when the text is not one (a
// sign, no digits, or more than the width holds).
bool parseBytes(const char* v, unsigned long long& out) {
  while (*v == ' ' || *v == '\t') ++v;
  const char* end = v;
  unsigned long long n = 0;
  for (; *end >= '0' && *end <= '9'; ++end) {
    const unsigned digit = static_cast<unsigned>(*end - '0');
    if (n > (ULLONG_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (end == v) return false;
  unsigned long long scale = 1;
  if (*end == 'K' || *end == 'k')
    scale = 1ull << 10, ++end;
  else if (*end == 'M' || *end == 'm')
    scale = 1ull << 20, ++end;
  else if (*end == 'G' || *end == 'g')
    scale = 1ull << 30, ++end;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || n > ULLONG_MAX / scale) return false;
  out = n * scale;
  return true;
}

// A line for the host's print service ("NAME proxy: ..."), kept until an
// entry outside the cyclic path prints it.
void say(std::initializer_list<const char*> parts) {
  char line[1024];
  joinText(line, sizeof line, parts);
  const std::size_t n = std::strlen(g_state.messages);
  joinText(g_state.messages + n, sizeof g_state.messages - n, {IODRV_PROXY_NAME " proxy: ", line, "\n"});
}

// The settings file beside the proxy, NAME.capture.cfg: lines "key=value",
// '#' starts a comment line. Keys: wrapped, capture, buffer. A line that is
// none of these is said and left out; a buffer size that is no byte count,
// or too large, keeps the default.
std::size_t readSettings(const char* dir) {
  std::size_t bufferBytes = kDefaultBufferBytes;
  joinText(g_state.settingsPath, kPathMax, {dir, IODRV_PROXY_NAME ".capture.cfg"});
  static char text[8192];
  if (!proxyplat::readTextFile(g_state.settingsPath, text, sizeof text)) {
    g_state.settingsPath[0] = '\0';
    return bufferBytes;
  }
  unsigned number = 0;
  for (char* line = text; line != nullptr && *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    char* cr = std::strchr(line, '\r');
    if (cr != nullptr) *cr = '\0';
    ++number;
    char where[600];
    char digits[12];
    std::size_t d = sizeof digits - 1;
    digits[d] = '\0';
    for (unsigned v = number; d == sizeof digits - 1 || v != 0; v /= 10) digits[--d] = static_cast<char>('0' + v % 10);
    joinText(where, sizeof where, {g_state.settingsPath, " line ", digits + d, ": "});
    while (*line == ' ' || *line == '\t') ++line;
    char* eq = std::strchr(line, '=');
    if (*line == '#' || *line == '\0') {
      line = next;
      continue;
    }
    if (eq == nullptr || eq == line) {
      say({where, "'", line, "' is no key=value line; left out"});
    } else if (eq[-1] == ' ' || eq[-1] == '\t' || eq[1] == ' ' || eq[1] == '\t') {
      say({where, "'", line, "': no blanks around '=' (key=value); left out"});
    } else {
      *eq = '\0';
      const char* value = eq + 1;
      if (std::strcmp(line, "wrapped") == 0) {
        if (*value == '\0')
          say({where, "wrapped= names no library; left out"});
        else
          resolve(dir, value, g_state.wrappedPath);
      } else if (std::strcmp(line, "capture") == 0) {
        if (*value == '\0') {
          say({where, "capture= names no file"});
          g_state.capturePath[0] = '\0';
        } else {
          resolve(dir, value, g_state.capturePath);
        }
      } else if (std::strcmp(line, "buffer") == 0) {
        unsigned long long bytes = 0;  // wider than a 32-bit host's size_t
        if (!parseBytes(value, bytes))
          say({where, "buffer=", value, " is no byte count (digits, then K, M or G); 16M is used"});
        else if (bytes > kMaxBufferBytes)
          say({where, "buffer=", value, " is more than the ", kMaxBufferText, " a buffer may have; 16M is used"});
        else
          bufferBytes = static_cast<std::size_t>(bytes);
      } else {
        say({where, "unknown key '", line, "' (wrapped, capture, buffer); left out"});
      }
    }
    line = next;
  }
  return bufferBytes;
}

void recordInfo() {
  Call c(kKindInfo, 0, {},
         blobRoom(std::strlen(g_state.proxyPath)) + blobRoom(std::strlen(g_state.wrappedPath)) +
             blobRoom(std::strlen(g_state.settingsPath)) +
             (g_state.loadError[0] != '\0' ? blobRoom(std::strlen(g_state.loadError)) : 0));
  c.text(kBlobInfo, 0, g_state.proxyPath);
  c.text(kBlobInfo, 1, g_state.wrappedPath);
  c.text(kBlobInfo, 2, g_state.settingsPath);
  if (g_state.loadError[0] != '\0') c.text(kBlobInfo, 3, g_state.loadError);
  c.finish(0);
}

// --- platform calls outside the service table ----------------------------------------

void* IODRV_CALL recFindPhysMem(std::uint32_t phys, std::uint32_t size, std::uint32_t flags) {
  Call c(kKindPlatform, kPlatFindPhysMem, {phys, size, flags}, 0);
  void* r = g_state.realFind(phys, size, flags);
  c.finish(static_cast<std::int64_t>(word(r)));
  return r;
}

std::int32_t IODRV_CALL recReserve(void** address, std::uint32_t size, std::uint32_t flags) {
  Call c(kKindPlatform, kPlatReserveVirtual, {address != nullptr ? word(*address) : 0, size, flags, 0}, 0);
  const std::int32_t r = g_state.realReserve(address, size, flags);
  c.setArg(3, address != nullptr ? word(*address) : 0);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recMapMem(std::uint32_t phys, void* virt, std::uint32_t size, std::uint32_t flags) {
  Call c(kKindPlatform, kPlatMapMem, {phys, word(virt), size, flags}, 0);
  const std::int32_t r = g_state.realMap(phys, virt, size, flags);
  c.finish(r);
  return r;
}

template <int Which, typename R>
R IODRV_CALL recHostFunction(void) {
  Call c(kKindPlatform, static_cast<std::uint16_t>(kPlatIsVMware + Which), {}, 0);
  const R r = reinterpret_cast<R(IODRV_CALL*)(void)>(g_state.hostFunction[Which])();
  c.finish(static_cast<std::int64_t>(r));
  return r;
}

const char* const kHostFunctionNames[4] = {"_isVMware", "_isCongatec", "_useCongatecMemoryPCI",
                                           "_getCongatecMemoryPCIBaseAddress"};
// (A function, not a table of addresses: a table would be filled by code run
// at load time.)
void* hostFunctionWrapper(int i) {
  switch (i) {
    case 0:
      return reinterpret_cast<void*>(&recHostFunction<0, std::int32_t>);
    case 1:
      return reinterpret_cast<void*>(&recHostFunction<1, std::int32_t>);
    case 2:
      return reinterpret_cast<void*>(&recHostFunction<2, std::int32_t>);
    default:
      return reinterpret_cast<void*>(&recHostFunction<3, std::uintptr_t>);
  }
}

void patchPlatformImports() {
  void* lib = g_state.wrapped;
  if (void* p =
          proxyplat::patchImport(lib, "RTT32DLL.dll", "RTFindPhysMem", reinterpret_cast<void*>(&recFindPhysMem))) {
    g_state.realFind = reinterpret_cast<decltype(g_state.realFind)>(p);
    g_state.visible |= kSeesFindPhysMem;
  }
  if (void* p = proxyplat::patchImport(lib, "RTT32DLL.dll", "RTReserveVirtualAddress",
                                       reinterpret_cast<void*>(&recReserve))) {
    g_state.realReserve = reinterpret_cast<decltype(g_state.realReserve)>(p);
    g_state.visible |= kSeesReserveVirtual;
  }
  if (void* p = proxyplat::patchImport(lib, "RTT32DLL.dll", "RTMapMem", reinterpret_cast<void*>(&recMapMem))) {
    g_state.realMap = reinterpret_cast<decltype(g_state.realMap)>(p);
    g_state.visible |= kSeesMapMem;
  }
  if (proxyplat::patchImport(lib, proxyplat::lookupImportLibrary(), proxyplat::lookupImportName(),
                             proxyplat::lookupReplacement()) != nullptr)
    g_state.visible |= kSeesHostLookup;
}

// The proxy's own path, absolute (the seam finds the file it was mapped
// from, not the name the host loaded it by): a host that loads it by a
// relative path and then changes its folder still finds the settings, the
// driver and the capture beside it.
void resolveSelf() {
  if (g_state.proxyPath[0] != '\0') return;
  char path[kPathMax];
  if (!proxyplat::selfPath(path, sizeof path)) return;
  if (!proxyplat::absolutePath(path, g_state.proxyPath, kPathMax)) joinText(g_state.proxyPath, kPathMax, {path});
}

// The capture file under its temporary name, its header saying it is being
// recorded; or nothing recorded, and the host told why.
void openCaptureFile(std::size_t bufferBytes) {
  if (g_state.capturePath[0] == '\0') {
    say({"not recording: no capture file"});
    return;
  }
  if (const char* kind = proxyplat::notARegularFile(g_state.capturePath)) {
    say({"not recording: the capture ", g_state.capturePath, " is ", kind});
    return;
  }
  joinText(g_state.tempPath, kPathMax, {g_state.capturePath, ".recording"});
  char error[kPathMax + 256] = "";
  std::uint8_t* file = proxyplat::openCapture(g_state.tempPath, kFileHeaderSize + bufferBytes, error, sizeof error);
  if (file == nullptr) {
    say({"not recording: ", error});
    return;
  }
  g_state.header = file;
  g_state.recording = true;
  g_buffer.attach(file + kFileHeaderSize, bufferBytes);
}

// The header of the capture being written (what the proxy sees may grow
// at IODrvInit).
void noteRecording() {
  if (g_state.recording) fileHeader(g_state.header, g_buffer, kDeliverable, g_state.visible, kStateRecording);
}

void start() {
  if (g_state.started) return;
  g_state.started = true;
  resolveSelf();
  char dir[kPathMax / 2] = "";  // leaves room for the file names after it
  directoryOf(g_state.proxyPath, dir, sizeof dir);
#if defined(_WIN32)
  joinText(g_state.wrappedPath, kPathMax, {dir, IODRV_PROXY_NAME ".wrapped.dll"});
#else
  joinText(g_state.wrappedPath, kPathMax, {dir, IODRV_PROXY_NAME ".wrapped.so"});
#endif
  joinText(g_state.capturePath, kPathMax, {dir, IODRV_PROXY_NAME ".iocap"});
  const std::size_t bufferBytes = readSettings(dir);

  if (proxyplat::fileContains(g_state.wrappedPath, kProxyMark, sizeof kProxyMark - 1)) {
    joinText(g_state.loadError, sizeof g_state.loadError,
             {g_state.wrappedPath, " is a recording proxy, not the driver"});
  } else {
    g_state.wrapped = proxyplat::loadLibrary(g_state.wrappedPath, g_state.loadError, sizeof g_state.loadError);
  }
  if (g_state.wrapped != nullptr) {
    g_state.init = reinterpret_cast<PFN_IODrvInit>(proxyplat::librarySymbol(g_state.wrapped, "_IODrvInit"));
    g_state.fctInit = reinterpret_cast<PFN_FctInit>(proxyplat::librarySymbol(g_state.wrapped, "_IODrvFctInit"));
    g_state.marker = reinterpret_cast<PFN_Marker>(proxyplat::librarySymbol(g_state.wrapped, IODRV_PROXY_MARKER_EXPORT));
    if (g_state.init == nullptr)
      joinText(g_state.loadError, sizeof g_state.loadError, {"no _IODrvInit in the wrapped library"});
  }
  g_state.loaded = g_state.wrapped != nullptr && g_state.init != nullptr;
  if (g_state.loaded) {
    g_state.visible |= kSeesEntries | kSeesServices;
    patchPlatformImports();
  } else {
    say({"cannot use the wrapped driver: ", g_state.loadError});
  }
  openCaptureFile(bufferBytes);
  noteRecording();
  recordInfo();
}

// --- the host services, as the wrapped driver reaches them ---------------------------

IODrvHostServices* host() { return g_state.hostServices; }

// A text through the host's print service, as the host prints the driver's
// lines; not recorded (the proxy's words, not the driver's).
void hostPrint(const IODrvHostServices* hs, const char* format, ...) {
  const PFN_IODrvHostPrint fn = hs != nullptr ? hs->pfnPrint : nullptr;
  if (fn == nullptr) return;
  va_list args;
  va_start(args, format);
  fn(format, args);
  va_end(args);
}

// What the host has not been told yet: the lines kept since start-up, and
// once, that the buffer is full. Called from the entries outside the cyclic
// path only (the cyclic path logs nothing), so a buffer that fills in the
// cycles is said at the host's next such call, IODrvFctExit at the latest.
void tellHost(const IODrvHostServices* hs) {
  if (hs == nullptr || hs->pfnPrint == nullptr) return;
  if (g_state.messages[0] != '\0') {
    for (char* line = g_state.messages; *line != '\0';) {
      char* end = std::strchr(line, '\n');
      const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - line) + 1 : std::strlen(line);
      hostPrint(hs, "%.*s", static_cast<int>(n), line);
      line += n;
    }
    g_state.messages[0] = '\0';
  }
  if (g_state.recording && g_buffer.dropped() != 0 && !g_fullReported.exchange(true)) {
    char bytes[24];
    std::size_t d = sizeof bytes - 1;
    bytes[d] = '\0';
    for (std::size_t v = g_buffer.capacity(); d == sizeof bytes - 1 || v != 0; v /= 10)
      bytes[--d] = static_cast<char>('0' + v % 10);
    hostPrint(hs,
              "%s proxy: the record buffer of %s bytes is full: recording stopped, later calls pass through "
              "unrecorded (buffer= in %s.capture.cfg sets its size)\n",
              IODRV_PROXY_NAME, bytes + d, IODRV_PROXY_NAME);
  }
}
void tellHost() { tellHost(host()); }

void IODRV_CALL svcPrint(const char* pszFormat, va_list args) {
  const PFN_IODrvHostPrint fn = host() != nullptr ? host()->pfnPrint : nullptr;
  va_list copy;
  va_copy(copy, args);
  const int n = pszFormat != nullptr ? proxyplat::formatText(nullptr, 0, pszFormat, copy) : 0;
  va_end(copy);
  const std::size_t len = n > 0 && static_cast<std::size_t>(n) < kMaxBlobBytes ? static_cast<std::size_t>(n) : 0;
  Call c(kKindService, kSvcPrint, {}, Call::textRoom(len));
  // The text as formatted, straight into the record.
  if (char* text = reinterpret_cast<char*>(c.blobSpace(kBlobText, 0, len)); text != nullptr && len != 0) {
    va_copy(copy, args);
    proxyplat::formatText(text, len + 1, pszFormat, copy);
    va_end(copy);
    text[len] = '\0';
  }
  if (fn != nullptr) fn(pszFormat, args);
  c.finish(0, fn == nullptr ? kFlagSlotEmpty : 0);
}

IODrvSWord IODRV_CALL svcFileGetSize(const char* pszName) {
  const PFN_IODrvHostFileGetSize fn = host() != nullptr ? host()->pfnFileGetSize : nullptr;
  const std::size_t nameLen = pszName != nullptr ? strnlen(pszName, kTextRoom + 1) : 0;
  Call c(kKindService, kSvcFileGetSize, {word(pszName)}, blobRoom(nameLen));
  c.text(kBlobText, 0, pszName);
  const IODrvSWord r = fn != nullptr ? fn(pszName) : -1;
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvWord IODRV_CALL svcFileOpen(const char* pszName, const char* pszMode) {
  const PFN_IODrvHostFileOpen fn = host() != nullptr ? host()->pfnFileOpen : nullptr;
  const std::size_t a = pszName != nullptr ? strnlen(pszName, kTextRoom + 1) : 0;
  const std::size_t b = pszMode != nullptr ? strnlen(pszMode, kTextRoom + 1) : 0;
  Call c(kKindService, kSvcFileOpen, {word(pszName), word(pszMode)}, blobRoom(a) + blobRoom(b));
  c.text(kBlobText, 0, pszName);
  c.text(kBlobText, 1, pszMode);
  const IODrvWord r = fn != nullptr ? fn(pszName, pszMode) : 0;
  c.finish(static_cast<std::int64_t>(r), fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvSWord IODRV_CALL svcFileRead(IODrvWord hFile, void* pBuffer, IODrvWord ulCount) {
  const PFN_IODrvHostFileRead fn = host() != nullptr ? host()->pfnFileRead : nullptr;
  const std::size_t n = pBuffer != nullptr ? static_cast<std::size_t>(ulCount) : 0;
  Call c(kKindService, kSvcFileRead, {hFile, word(pBuffer), ulCount}, blobRoom(n < kMaxBlobBytes ? n : kMaxBlobBytes));
  const IODrvSWord r = fn != nullptr ? fn(hFile, pBuffer, ulCount) : -1;
  c.blob(kBlobOut, 1, pBuffer, n);
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvSWord IODRV_CALL svcFileClose(IODrvWord hFile) {
  const PFN_IODrvHostFileClose fn = host() != nullptr ? host()->pfnFileClose : nullptr;
  Call c(kKindService, kSvcFileClose, {hFile}, 0);
  const IODrvSWord r = fn != nullptr ? fn(hFile) : -1;
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvSWord IODRV_CALL svcInWord(IODrvWord ulPort) {
  const PFN_IODrvHostInWord fn = host() != nullptr ? host()->pfnInWord : nullptr;
  Call c(kKindService, kSvcInWord, {ulPort}, 0);
  const IODrvSWord r = fn != nullptr ? fn(ulPort) : 0;
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvSWord IODRV_CALL svcOutWord(IODrvWord ulPort, IODrvWord ulValue) {
  const auto fn =
      host() != nullptr ? reinterpret_cast<PFN_OutWordFull>(reinterpret_cast<void (*)()>(host()->pfnOutWord)) : nullptr;
  Call c(kKindService, kSvcOutWord, {ulPort, ulValue}, 0);
  const IODrvSWord r = fn != nullptr ? fn(ulPort, ulValue) : 0;
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

IODrvSWord IODRV_CALL svcOutDword(IODrvWord ulPort, IODrvWord ulValue) {
  const PFN_IODrvHostOutDword fn = host() != nullptr ? host()->pfnOutDword : nullptr;
  Call c(kKindService, kSvcOutDword, {ulPort, ulValue}, 0);
  const IODrvSWord r = fn != nullptr ? fn(ulPort, ulValue) : 0;
  c.finish(r, fn == nullptr ? kFlagSlotEmpty : 0);
  return r;
}

// The driver's service table: the host's, with the eight services it uses
// replaced by the recording ones (which read the host's slot anew on every
// call, as the driver's own wrappers do).
void fillServices(const IODrvHostServices* hs) {
  if (hs != nullptr) g_services = *hs;
  g_services.pfnPrint = svcPrint;
  g_services.pfnFileGetSize = svcFileGetSize;
  g_services.pfnFileOpen = svcFileOpen;
  g_services.pfnFileRead = svcFileRead;
  g_services.pfnFileClose = svcFileClose;
  g_services.pfnInWord = svcInWord;
  g_services.pfnOutWord = reinterpret_cast<PFN_IODrvHostOutWord>(reinterpret_cast<void (*)()>(svcOutWord));
  g_services.pfnOutDword = svcOutDword;
}

// --- the entries the host calls --------------------------------------------------------

std::int32_t IODRV_CALL recExit(void) {
  tellHost();
  Call c(kKindEntry, kEntryExit, {}, 0);
  const std::int32_t r = g_table.IODrvFctExit();
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetId(IODrvSWord* p) {
  tellHost();
  Call c(kKindEntry, kEntryGetId, {word(p)}, blobRoom(sizeof *p));
  const std::int32_t r = g_table.IODrvFctGetId(p);
  if (p != nullptr) c.blob(kBlobOut, 0, p, sizeof *p);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetVersion(const char** pp) {
  tellHost();
  Call c(kKindEntry, kEntryGetVersion, {word(pp)}, blobRoom(sizeof *pp) + blobRoom(kTextRoom));
  const std::int32_t r = g_table.IODrvFctGetVersion(pp);
  if (pp != nullptr) {
    c.blob(kBlobOut, 0, pp, sizeof *pp);
    c.text(kBlobText, 0, *pp);
  }
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetDescription(char* b, std::uint32_t n) {
  tellHost();
  const std::size_t room = b != nullptr ? (n < kTextRoom ? n : kTextRoom) : 0;
  Call c(kKindEntry, kEntryGetDescription, {word(b), n}, blobRoom(room));
  const std::int32_t r = g_table.IODrvFctGetDescription(b, n);
  // The text the driver stored and its zero: the result counts them.
  if (b != nullptr && r > 0)
    c.blob(kBlobOut, 0, b, static_cast<std::size_t>(r) < n ? static_cast<std::size_t>(r) : n, room);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetModuleName(char* b) {
  tellHost();
  Call c(kKindEntry, kEntryGetModuleName, {word(b)}, blobRoom(kModuleNameRoom));
  const std::int32_t r = g_table.IODrvFctGetModuleName(b);
  if (b != nullptr && r > 0) c.blob(kBlobOut, 0, b, static_cast<std::size_t>(r), kModuleNameRoom);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetDeviceFlags(std::uint32_t d) {
  tellHost();
  Call c(kKindEntry, kEntryGetDeviceFlags, {d}, 0);
  const std::int32_t r = g_table.IODrvFctGetDeviceFlags(d);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recGetIORange(IODrvWord* o, IODrvWord* s) {
  tellHost();
  Call c(kKindEntry, kEntryGetIORange, {word(o), word(s)}, 2 * blobRoom(sizeof(IODrvWord)));
  const std::int32_t r = g_table.IODrvFctGetIORange(o, s);
  if (o != nullptr) c.blob(kBlobOut, 0, o, sizeof *o);
  if (s != nullptr) c.blob(kBlobOut, 1, s, sizeof *s);
  c.finish(r);
  return r;
}

template <std::uint16_t Code, PFN_IODrvFctStartConfigureIONet IODrvFunctionTable::*Slot>
std::int32_t IODRV_CALL recDeviceOnly(std::uint32_t d) {
  Call c(kKindEntry, Code, {d}, 0);
  const std::int32_t r = (g_table.*Slot)(d);
  c.finish(r);
  return r;
}

// halvex's outputs as the bus takes them at the end of the cycle. Which
// slave records are in use, and with how many output bytes, changes only
// when IODrvFctConfigureDevice builds the process area again: the list is
// taken there (outside the cyclic path), from the records that lie inside
// the I/O range the driver reported, and published by its count.
struct OutputSlots {
  std::uint8_t slot[MAX_MODULES] = {};
  std::uint8_t count[MAX_MODULES] = {};
  std::atomic<std::size_t> n{0};
};
// Constant-initialised: the proxy runs no code of its own when it is loaded.
constinit OutputSlots g_outputSlots;

void takeOutputSlots() {
  std::size_t n = 0;
  const std::size_t head = offsetof(ProcessArea, aModule);
  for (std::size_t m = 0; m < MAX_MODULES && g_state.processArea != nullptr; ++m) {
    const std::size_t at = head + m * sizeof(ModuleRecord);
    if (at + sizeof(ModuleRecord) > g_state.processAreaBytes) break;
    const std::uint8_t* rec = g_state.processArea + at;
    if (rec[offsetof(ModuleRecord, ucInUse)] != 0xFF) continue;
    g_outputSlots.slot[n] = static_cast<std::uint8_t>(m);
    g_outputSlots.count[n] = rec[offsetof(ModuleRecord, ucOutputBytes)];
    ++n;
  }
  g_outputSlots.n.store(n, std::memory_order_release);
}

// The blob's bytes for the listed slots, at most room of them (whole
// entries): each slot, its output byte count and those bytes of abOutputs.
// dst null: only counted. cut: an entry did not fit.
std::size_t outputEntries(std::uint8_t* dst, std::size_t room, bool& cut) {
  const std::size_t n = g_outputSlots.n.load(std::memory_order_acquire);
  const std::size_t head = offsetof(ProcessArea, aModule);
  std::size_t used = 0;
  cut = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t slot = g_outputSlots.slot[k], count = g_outputSlots.count[k];
    if (used + 2u + count > room) {
      cut = true;
      continue;
    }
    if (dst != nullptr) {
      dst[used] = slot;
      dst[used + 1] = count;
      std::memcpy(dst + used + 2,
                  g_state.processArea + head + slot * sizeof(ModuleRecord) + offsetof(ModuleRecord, abOutputs), count);
    }
    used += 2u + count;
  }
  return used;
}

std::int32_t IODRV_CALL recDoneWriteOutputs(std::uint32_t d) {
  constexpr std::size_t kMost = MAX_MODULES * (2 + 255);
  const bool area = g_state.processArea != nullptr;
  bool cut = false;
  const std::size_t room = area ? outputEntries(nullptr, kMost, cut) : 0;
  Call c(kKindEntry, kEntryDoneWriteOutputs, {d}, area ? Call::textRoom(room) : 0);
  const std::int32_t r = g_table.IODrvFctDoneWriteOutputs(d);
  if (c.recording() && area) {
    if (std::uint8_t* dst = c.blobSpace(kBlobOutputs, 0, room)) {
      // A configuration on another thread in between: the blob holds what
      // fits the room counted before the call, and says so.
      const std::size_t written = outputEntries(dst, room, cut);
      std::uint8_t* header = dst - kBlobHeaderSize;
      put<std::uint32_t>(header + kBlobLength, static_cast<std::uint32_t>(written));
      if (cut) header[kBlobFlags] = kBlobTruncated;
    }
  }
  c.finish(r, cut ? kFlagTruncated : 0);
  return r;
}

std::int32_t IODRV_CALL recConfigureIONet(std::uint32_t d, void* pccm, std::uint32_t param) {
  tellHost();
  Call c(kKindEntry, kEntryConfigureIONet, {d, word(pccm), param}, 0);
  const std::int32_t r = g_table.IODrvFctConfigureIONet(d, pccm, param);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recConfigureModule(std::int32_t i, const ModConfData* p, std::uint32_t d) {
  tellHost();
  static constexpr std::size_t kSizes[6] = {IO_DESC_SIZE,  BLOCK16_SIZE,  PRM_DATA_SIZE,
                                            CFG_DATA_SIZE, BLOCK492_SIZE, BLOCK102_SIZE};
  std::size_t room = 0;
  for (std::size_t s : kSizes) room += blobRoom(s);
  // qmxdrv reads nothing behind the pointer (a host may pass anything there):
  // neither does the proxy.
  const bool read = kDeliverable == kHalvex && p != nullptr;
  Call c(kKindEntry, kEntryConfigureModule, {word(i), word(p), d}, read ? room : 0);
  if (read) {
    const std::uint8_t* blocks[6] = {p->pIoDesc, p->pBlock16, p->pPrmData, p->pCfgData, p->pBlock492, p->pBlock102};
    for (std::uint8_t k = 0; k < 6; ++k)
      if (blocks[k] != nullptr) c.blob(kBlobModConf, k, blocks[k], kSizes[k]);
  }
  const std::int32_t r = g_table.IODrvFctConfigureModule(i, p, d);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recConfigureDevice(const BusDesc* pDesc, std::uint32_t d) {
  tellHost();
  // qmxdrv reads nothing behind the pointer: neither does the proxy.
  const BusDesc* p = kDeliverable == kHalvex ? pDesc : nullptr;
  const BusDescEntry* first = p != nullptr ? p->pFirstEntry : nullptr;
  const BusDescEntry* const* list = first != nullptr ? first->ppEntries : nullptr;
  const int listed =
      list == nullptr ? 0 : (first->usEntryCount < kBusEntriesRead ? first->usEntryCount : kBusEntriesRead);
  const std::size_t area = g_state.processArea != nullptr ? g_state.processAreaBytes : 0;
  Call c(kKindEntry, kEntryConfigureDevice, {word(pDesc), d},
         blobRoom(kBusDescBytes) + blobRoom(kBusEntryBytes) + Call::textRoom(kBusEntryBytes * kBusEntriesRead) +
             Call::textRoom(static_cast<std::size_t>(listed + 7) / 8) + blobRoom(area));
  if (c.recording() && p != nullptr) {
    c.blob(kBlobBusDesc, 0, p, kBusDescBytes);
    if (first != nullptr) c.blob(kBlobBusDesc, 1, first, kBusEntryBytes);
    if (list != nullptr) {
      // The listed entries one after the other (a null pointer as zeros),
      // then which of them were there: one bit each.
      if (std::uint8_t* e = c.blobSpace(kBlobBusDesc, 2, kBusEntryBytes * static_cast<std::size_t>(listed))) {
        for (int k = 0; k < listed; ++k) {
          if (list[k] != nullptr)
            std::memcpy(e + kBusEntryBytes * k, list[k], kBusEntryBytes);
          else
            std::memset(e + kBusEntryBytes * k, 0, kBusEntryBytes);
        }
      }
      if (std::uint8_t* bits = c.blobSpace(kBlobBusDesc, 3, static_cast<std::size_t>(listed + 7) / 8)) {
        std::memset(bits, 0, static_cast<std::size_t>(listed + 7) / 8);
        for (int k = 0; k < listed; ++k)
          if (list[k] != nullptr) bits[k / 8] = static_cast<std::uint8_t>(bits[k / 8] | 1u << (k % 8));
      }
    }
  }
  const std::int32_t r = g_table.IODrvFctConfigureDevice(pDesc, d);
  if (area != 0) c.blob(kBlobProcessArea, 0, g_state.processArea, area);
  takeOutputSlots();
  c.finish(r);
  return r;
}

// The cyclic path.
std::int32_t IODRV_CALL recWriteOutputs(std::uint32_t a, std::int32_t n, const std::uint8_t* p, std::uint32_t d) {
  const std::size_t bytes = dataBytes(n, p);
  const std::size_t kept = touchedBytes(bytes);
  Call c(kKindEntry, kEntryWriteOutputs, {a, word(n), word(p), d}, p != nullptr ? blobRoom(kept) : 0);
  if (p != nullptr) c.blob(kBlobIn, 2, p, bytes, kept);
  const std::int32_t r = g_table.IODrvFctWriteOutputs(a, n, p, d);
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recReadInputs(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t d) {
  const std::size_t bytes = dataBytes(n, p);
  const std::size_t kept = touchedBytes(bytes);
  Call c(kKindEntry, kEntryReadInputs, {a, word(n), word(p), d}, p != nullptr ? 2 * blobRoom(kept) : 0);
  if (p != nullptr) c.blob(kBlobIn, 2, p, bytes, kept);
  const std::int32_t r = g_table.IODrvFctReadInputs(a, n, p, d);
  if (p != nullptr) c.blob(kBlobOut, 2, p, bytes, kept);
  c.finish(r);
  return r;
}

void* IODRV_CALL recGetExtRefTable(void) {
  tellHost();
  Call c(kKindEntry, kEntryGetExtRefTable, {}, blobRoom(kExtRefTableBytes));
  void* r = g_table.IODrvFctGetExtRefTable();
  if (r != nullptr) c.blob(kBlobOut, 0, r, kExtRefTableBytes);
  c.finish(static_cast<std::int64_t>(word(r)));
  return r;
}

std::int32_t IODRV_CALL recLibReserved(void) {
  tellHost();
  Call c(kKindEntry, kEntryLibReserved, {}, 0);
  const std::int32_t r = g_table.IODrvFctLibReserved();
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL recLibGetState(void) {
  tellHost();
  Call c(kKindEntry, kEntryLibGetState, {}, 0);
  const std::int32_t r = g_table.IODrvFctLibGetState();
  c.finish(r);
  return r;
}

bool IODRV_CALL recGetRevision(std::uint32_t* a, std::uint32_t* b) {
  tellHost();
  Call c(kKindEntry, kEntryGetRevision, {word(a), word(b)}, 2 * blobRoom(4));
  const bool r = g_table.IODrvFctGetRevision(a, b);
  if (a != nullptr) c.blob(kBlobOut, 0, a, 4);
  if (b != nullptr) c.blob(kBlobOut, 1, b, 4);
  c.finish(r ? 1 : 0);
  return r;
}

// The recording entry the host's table gets for the driver's entry at a
// host byte offset, or null for a word that is no entry of the proxy's.
void* recordingEntry(std::size_t offset) {
  using T = IODrvFunctionTable;
  switch (offset) {
    case kEntryIODrvInit:
      return reinterpret_cast<void*>(&IODrvInit);
    case kEntryExit:
      return reinterpret_cast<void*>(&recExit);
    case kEntryGetId:
      return reinterpret_cast<void*>(&recGetId);
    case kEntryGetVersion:
      return reinterpret_cast<void*>(&recGetVersion);
    case kEntryGetDescription:
      return reinterpret_cast<void*>(&recGetDescription);
    case kEntryGetModuleName:
      return reinterpret_cast<void*>(&recGetModuleName);
    case kEntryGetDeviceFlags:
      return reinterpret_cast<void*>(&recGetDeviceFlags);
    case kEntryGetIORange:
      return reinterpret_cast<void*>(&recGetIORange);
    case kEntryStartConfigureIONet:
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryStartConfigureIONet, &T::IODrvFctStartConfigureIONet>);
    case kEntryConfigureIONet:
      return reinterpret_cast<void*>(&recConfigureIONet);
    case kEntryDoneConfigureIONet:
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryDoneConfigureIONet, &T::IODrvFctDoneConfigureIONet>);
    case kEntryConfigureModule:
      return reinterpret_cast<void*>(&recConfigureModule);
    case kEntryConfigureDevice:
      return reinterpret_cast<void*>(&recConfigureDevice);
    case kEntryStartWriteOutputs:
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryStartWriteOutputs, &T::IODrvFctStartWriteOutputs>);
    case kEntryWriteOutputs:
      return reinterpret_cast<void*>(&recWriteOutputs);
    case kEntryDoneWriteOutputs:
      if (kDeliverable == kHalvex) return reinterpret_cast<void*>(&recDoneWriteOutputs);
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryDoneWriteOutputs, &T::IODrvFctDoneWriteOutputs>);
    case kEntryStartReadInputs:
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryStartReadInputs, &T::IODrvFctStartReadInputs>);
    case kEntryReadInputs:
      return reinterpret_cast<void*>(&recReadInputs);
    case kEntryDoneReadInputs:
      return reinterpret_cast<void*>(&recDeviceOnly<kEntryDoneReadInputs, &T::IODrvFctDoneReadInputs>);
    case kEntryGetExtRefTable:
      return reinterpret_cast<void*>(&recGetExtRefTable);
    case kEntryLibReserved:
      return reinterpret_cast<void*>(&recLibReserved);
    case kEntryLibGetState:
      return reinterpret_cast<void*>(&recLibGetState);
    case kEntryGetRevision:
      return reinterpret_cast<void*>(&recGetRevision);
    default:
      return nullptr;
  }
}

// Every word the driver changed in its table since `before` goes to the
// host's table: an entry of the proxy's as the recording entry, anything
// else (values, null, words the proxy has no entry for) as it is.
void copyResultWords(const IODrvFunctionTable& before) {
  IODrvWord* hostWords = words(g_state.hostTable);
  if (hostWords == nullptr) return;
  const IODrvWord* was = reinterpret_cast<const IODrvWord*>(&before);
  const IODrvWord* now = words(&g_table);
  for (std::size_t w = 0; w < kTableWords; ++w) {
    if (now[w] == was[w]) continue;
    void* rec = now[w] != 0 ? recordingEntry(w * 4) : nullptr;
    hostWords[w] = rec != nullptr ? reinterpret_cast<IODrvWord>(rec) : now[w];
  }
}

// Every word the host wrote into its table since the proxy last filled it
// goes to the driver's table before the driver runs again, so the driver
// finds the host's words as it would in the host's own table (a host that
// clears a word, or puts a value or an entry of its own there, between
// IODrvInit and IODrvFctInit). A recording entry of the proxy's put back
// where it was keeps the driver's entry behind it.
void takeHostWords() {
  const IODrvWord* hostWords = words(g_state.hostTable);
  if (hostWords == nullptr) return;
  const IODrvWord* left = words(&g_hostLeft);
  IODrvWord* driverWords = words(&g_table);
  for (std::size_t w = 0; w < kTableWords; ++w) {
    if (hostWords[w] == left[w]) continue;
    void* rec = recordingEntry(w * 4);
    if (rec == nullptr || hostWords[w] != reinterpret_cast<IODrvWord>(rec)) driverWords[w] = hostWords[w];
  }
}

void noteHostWords() {
  if (g_state.hostTable != nullptr) g_hostLeft = *g_state.hostTable;
}

// The capture finished: its header counted, recording stopped, the file cut
// to its records and put in place of the capture. A failure is said through
// the host's print service where the host is known to be there still
// (hostAlive), else on standard error.
void finishCapture(bool hostAlive) {
  if (!g_state.started || g_state.written) return;
  g_state.written = true;
  if (!g_state.recording) return;
  fileHeader(g_state.header, g_buffer, kDeliverable, g_state.visible, kStateFinished);
  const std::size_t bytes = kFileHeaderSize + g_buffer.recordedBytes();
  g_buffer.detach();
  g_state.recording = false;
  char error[kPathMax + 256] = "";
  if (proxyplat::finishCapture(g_state.tempPath, g_state.capturePath, bytes, error, sizeof error)) return;
  char line[kPathMax + 512];
  joinText(line, sizeof line, {IODRV_PROXY_NAME " proxy: the capture is not written: ", error, "\n"});
  if (hostAlive)
    hostPrint(host(), "%s", line);
  else
    proxyplat::printError(line);
}

}  // namespace

// --- exports -------------------------------------------------------------------

std::int32_t IODRV_CALL IODrvInit(IODrvHostServices* pHostServices, IODrvFunctionTable* pTable) {
  start();
  tellHost(pHostServices);
  if (!g_state.loaded) {
    Call c(kKindEntry, kEntryIODrvInit, {word(pHostServices), word(pTable), 0, 0}, 0);
    c.finish(0);
    return 0;
  }
  g_state.hostServices = pHostServices;
  g_state.hostTable = pTable;
  if (pHostServices != nullptr) fillServices(pHostServices);
  // The driver finds the host's words in its table as the host left them.
  if (pTable != nullptr) g_table = *pTable;
  const IODrvFunctionTable before = g_table;
  const std::size_t tableBytes = pTable != nullptr ? sizeof(IODrvFunctionTable) : 0;
  Call c(kKindEntry, kEntryIODrvInit, {word(pHostServices), word(pTable), word(&g_services), word(&g_table)},
         2 * blobRoom(tableBytes));
  if (pTable != nullptr) c.blob(kBlobTableBefore, 1, pTable, tableBytes);
  const std::int32_t r =
      g_state.init(pHostServices != nullptr ? &g_services : nullptr, pTable != nullptr ? &g_table : nullptr);
  if (pTable != nullptr) {
    copyResultWords(before);
    noteHostWords();
    c.blob(kBlobTableAfter, 1, pTable, tableBytes);
  }
  if (kDeliverable == kHalvex && before.IODrvFctGetIORangeEx == nullptr && g_table.ulIOOffset != 0) {
    // halvex reports its process area as the I/O range (unless the host put
    // a range query of its own at 544, which then answered instead).
    g_state.processArea = reinterpret_cast<const std::uint8_t*>(g_table.ulIOOffset);
    g_state.processAreaBytes = g_table.ulIOSize < kMaxBlobBytes ? g_table.ulIOSize : kMaxBlobBytes;
    g_state.visible |= kSeesProcessArea;
    noteRecording();
  }
  c.finish(r);
  return r;
}

std::int32_t IODRV_CALL IODrvFctInit(void) {
  start();
  if (!g_state.loaded || g_state.fctInit == nullptr) {
    Call c(kKindEntry, kEntryFctInitExport, {}, 0);
    c.finish(0);
    return 0;
  }
  tellHost();
  takeHostWords();
  const IODrvFunctionTable before = g_table;
  const std::size_t tableBytes = g_state.hostTable != nullptr ? sizeof(IODrvFunctionTable) : 0;
  Call c(kKindEntry, kEntryFctInitExport, {}, blobRoom(tableBytes));
  const std::int32_t r = g_state.fctInit();
  if (g_state.hostTable != nullptr) {
    copyResultWords(before);
    noteHostWords();
    c.blob(kBlobTableAfter, 1, g_state.hostTable, tableBytes);
  }
  c.finish(r);
  return r;
}

void IODRV_CALL IODRV_PROXY_MARKER(void) {
  start();
  Call c(kKindEntry, kEntryMarkerExport, {}, 0);
  if (g_state.marker != nullptr) g_state.marker();
  c.finish(0);
}

// The platform seams call back here when the wrapped library looks up a
// function of the host program.
void* proxyplat::onLookup(void* module, const char* name, void* found) {
  const bool byName = reinterpret_cast<std::uintptr_t>(name) > 0xFFFF;  // Windows: an ordinal is no name
  const std::size_t len = byName ? strnlen(name, kTextRoom + 1) : 0;
  Call c(kKindPlatform, kPlatLookup, {word(module), word(found)}, blobRoom(len));
  void* result = found;
  if (byName) {
    c.text(kBlobText, 0, name);
    for (int i = 0; i < 4; ++i)
      if (found != nullptr && std::strcmp(name, kHostFunctionNames[i]) == 0) {
        g_state.hostFunction[i] = found;
        result = hostFunctionWrapper(i);
      }
  }
  c.finish(static_cast<std::int64_t>(word(result)), result != found ? kFlagReplaced : 0);
  return result;
}

// Called when the library is unloaded or the process ends.
#if defined(_WIN32)
#include <windows.h>
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // Unloaded by FreeLibrary (reserved null) or at process end: the capture
  // is written and put in place either way, a failure said to the host when
  // it goes on; the wrapped DLL is left to the loader, which may not be
  // re-entered from here.
  if (reason == DLL_PROCESS_DETACH) finishCapture(reserved == nullptr);  // null: unloaded, the host goes on
  return TRUE;
}
#else
// (At dlclose or at exit: the two look the same from here, so a failure goes
// to standard error, not to a host that may be gone.)
__attribute__((destructor)) static void proxyUnload() {
  finishCapture(false);
  if (g_state.wrapped != nullptr) {
    proxyplat::unloadLibrary(g_state.wrapped);
    g_state.wrapped = nullptr;
  }
}
#endif
