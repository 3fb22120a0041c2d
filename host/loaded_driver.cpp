// LoadedDriver's two ways of reaching a driver: the native table, or the
// DLL's table in guest memory through the engine.
#include "loaded_driver.h"

#include <algorithm>
#include <cstring>

namespace {
#if IODRV_HAVE_EMU
constexpr std::size_t kSpareCopies = 32;
#endif
}  // namespace

LoadedDriver::LoadedDriver(const std::string& path, GuardedMemory::Edge edge, bool global)
    : tableMemory_(sizeof(IODrvFunctionTable), edge) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".dll") == 0) {
#if IODRV_HAVE_EMU
    dll_ = std::make_unique<DllDriver>(path, host);
    keep_.reserve(kSpareCopies);
    lastCall_.reserve(kSpareCopies);
    spare_.reserve(kSpareCopies);
#else
    error_ = path + ": this build runs no DLLs (it has no i386 emulator)";
#endif
    return;
  }
  native_ = std::make_unique<DriverLib>(path, global);
}

bool LoadedDriver::isDll() const {
#if IODRV_HAVE_EMU
  return dll_ != nullptr;
#else
  return false;
#endif
}

bool LoadedDriver::loaded() const {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->loaded();
#endif
  return native_ != nullptr && native_->loaded();
}

std::string LoadedDriver::error() const {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->error();
#endif
  return native_ != nullptr ? native_->error() : error_;
}

std::string LoadedDriver::fault() const {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->engine().fault();
#endif
  return "";
}

std::int32_t LoadedDriver::init() {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->init();
#endif
  return native_->init(host, &table_);
}

std::int32_t LoadedDriver::fctInit() {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->fctInit();
#endif
  host.makeCurrent();
  return native_->fctInit();
}

IODrvWord LoadedDriver::word(std::size_t n) {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->word(n);
#endif
  return tableWord(table_, n);
}

void LoadedDriver::setWord(std::size_t n, IODrvWord v) {
#if IODRV_HAVE_EMU
  if (dll_) {
    dll_->word(n) = static_cast<std::uint32_t>(v);
    return;
  }
#endif
  tableWord(table_, n) = v;
}

IODrvWord LoadedDriver::wordAddress(std::size_t n) {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->wordAddress(n);
#endif
  return reinterpret_cast<IODrvWord>(&tableWord(table_, n));
}

IODrvWord LoadedDriver::exportAddress(const char* name) {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->engine().exportAddress(name);
#endif
  return reinterpret_cast<IODrvWord>(native_->symbol(name));
}

IODrvWord LoadedDriver::hostEntry(void* fn, int nArgs) {
#if IODRV_HAVE_EMU
  if (dll_) return dll_->hostFunction(fn, nArgs);
#endif
  (void)nArgs;
  return reinterpret_cast<IODrvWord>(fn);
}

const void* LoadedDriver::seen(const void* p) const {
#if IODRV_HAVE_EMU
  if (const auto it = seen_.find(p); it != seen_.end()) return emu::hostPtr(it->second);
#endif
  return p;
}

#if IODRV_HAVE_EMU
// A guarded copy of exactly size bytes, a spare one of that size if there is.
std::uint32_t LoadedDriver::guestCopy(const void* p, std::size_t size) {
  const std::size_t n = size == 0 ? 1 : size;
  auto it = std::find_if(spare_.begin(), spare_.end(), [n](const auto& m) { return m->size() == n; });
  if (it != spare_.end()) {
    keep_.push_back(std::move(*it));
    spare_.erase(it);
  } else {
    keep_.push_back(std::make_unique<GuardedMemory>(n));
  }
  if (size != 0) std::memcpy(keep_.back()->data(), p, size);
  return emu::guestAddr(keep_.back()->data());
}

std::uint32_t LoadedDriver::pass(const void* p, std::size_t size, bool back) {
  if (p == nullptr) return 0;
  if (emu::guestVisible(p)) return emu::guestAddr(p);
  const std::uint32_t g = guestCopy(p, size);
  seen_[p] = g;
  if (back) copyBack_.push_back({const_cast<void*>(p), {g, size}});
  return g;
}

// The copies of a call live until the next call has ended (the driver
// keeps no pointer into what the host hands it; the entry's own code reads
// its out-words after the call).
void LoadedDriver::finishCall() {
  for (const auto& [given, copy] : copyBack_) std::memcpy(given, emu::hostPtr(copy.first), copy.second);
  copyBack_.clear();
  for (auto& m : lastCall_)
    if (spare_.size() < kSpareCopies) spare_.push_back(std::move(m));
  lastCall_.clear();
  lastCall_.swap(keep_);
}

std::uint32_t LoadedDriver::call(std::size_t offset, std::initializer_list<std::uint32_t> args) {
  const std::uint32_t rc = dll_->callEntry(offset, args);
  finishCall();
  if (afterDllCall) afterDllCall(offset, dll_->engine().fault(), dll_->engine().returnedWithInterruptsOff());
  return rc;
}

#define IODRV_DLL_CALL(offset, ...)                                                                        \
  if (dll_) {                                                                                              \
    return static_cast<std::int32_t>(call(offset, {__VA_ARGS__}));                                         \
  }
#else
#define IODRV_DLL_CALL(offset, ...)
#endif

std::int32_t LoadedDriver::IODrvFctExit() {
  IODRV_DLL_CALL(8)
  return table_.IODrvFctExit();
}

std::int32_t LoadedDriver::IODrvFctGetId(IODrvSWord* p) {
#if IODRV_HAVE_EMU
  if (dll_) {
    std::int32_t v = p != nullptr ? static_cast<std::int32_t>(*p) : 0;
    const std::uint32_t g = p != nullptr ? guestCopy(&v, 4) : 0;
    if (p != nullptr) seen_[p] = g;
    const auto rc = static_cast<std::int32_t>(call(12, {g}));
    if (p != nullptr) *p = *emu::hostPtr<std::int32_t>(g);
    return rc;
  }
#endif
  return table_.IODrvFctGetId(p);
}

std::int32_t LoadedDriver::IODrvFctGetVersion(const char** pp) {
#if IODRV_HAVE_EMU
  if (dll_) {
    std::uint32_t v = 0;
    const std::uint32_t g = pp != nullptr ? guestCopy(&v, 4) : 0;
    if (pp != nullptr) seen_[pp] = g;
    const auto rc = static_cast<std::int32_t>(call(16, {g}));
    if (pp != nullptr) *pp = emu::hostPtr<const char>(*emu::hostPtr<std::uint32_t>(g));
    return rc;
  }
#endif
  return table_.IODrvFctGetVersion(pp);
}

std::int32_t LoadedDriver::IODrvFctGetDescription(char* b, std::uint32_t n) {
  IODRV_DLL_CALL(20, pass(b, n, true), n)
  return table_.IODrvFctGetDescription(b, n);
}

std::int32_t LoadedDriver::IODrvFctGetModuleName(char* b) {
  IODRV_DLL_CALL(24, pass(b, 16, true))
  return table_.IODrvFctGetModuleName(b);
}

std::int32_t LoadedDriver::IODrvFctGetDeviceFlags(std::uint32_t d) {
  IODRV_DLL_CALL(28, d)
  return table_.IODrvFctGetDeviceFlags(d);
}

std::int32_t LoadedDriver::IODrvFctGetIORange(IODrvWord* o, IODrvWord* s) {
#if IODRV_HAVE_EMU
  if (dll_) {
    std::uint32_t v[2] = {o != nullptr ? static_cast<std::uint32_t>(*o) : 0, s != nullptr ? static_cast<std::uint32_t>(*s) : 0};
    const std::uint32_t go = o != nullptr ? guestCopy(&v[0], 4) : 0, gs = s != nullptr ? guestCopy(&v[1], 4) : 0;
    if (o != nullptr) seen_[o] = go;
    if (s != nullptr) seen_[s] = gs;
    const auto rc = static_cast<std::int32_t>(call(32, {go, gs}));
    if (o != nullptr) *o = *emu::hostPtr<std::uint32_t>(go);
    if (s != nullptr) *s = *emu::hostPtr<std::uint32_t>(gs);
    return rc;
  }
#endif
  return table_.IODrvFctGetIORange(o, s);
}

std::int32_t LoadedDriver::IODrvFctStartConfigureIONet(std::uint32_t d) {
  IODRV_DLL_CALL(36, d)
  return table_.IODrvFctStartConfigureIONet(d);
}

std::int32_t LoadedDriver::IODrvFctConfigureIONet(std::uint32_t d, void* pccm, std::uint32_t param) {
  IODRV_DLL_CALL(40, d, emu::guestAddr(pccm), param)
  return table_.IODrvFctConfigureIONet(d, pccm, param);
}

std::int32_t LoadedDriver::IODrvFctDoneConfigureIONet(std::uint32_t d) {
  IODRV_DLL_CALL(44, d)
  return table_.IODrvFctDoneConfigureIONet(d);
}

// The records carry pointers: the DLL gets them in the host's 32-bit layout.
std::int32_t LoadedDriver::IODrvFctConfigureModule(std::int32_t i, const ModConfData* p, std::uint32_t d) {
#if IODRV_HAVE_EMU
  if (dll_) {
    std::uint32_t g = 0;
    if (p != nullptr) {
      const std::uint32_t r[6] = {pass(p->pIoDesc, IO_DESC_SIZE),     pass(p->pBlock16, BLOCK16_SIZE),
                                  pass(p->pPrmData, PRM_DATA_SIZE),   pass(p->pCfgData, CFG_DATA_SIZE),
                                  pass(p->pBlock492, BLOCK492_SIZE), pass(p->pBlock102, BLOCK102_SIZE)};
      g = guestCopy(r, sizeof r);
      seen_[p] = g;
    }
    return static_cast<std::int32_t>(call(48, {static_cast<std::uint32_t>(i), g, d}));
  }
#endif
  return table_.IODrvFctConfigureModule(i, p, d);
}

std::int32_t LoadedDriver::IODrvFctConfigureDevice(const BusDesc* p, std::uint32_t d) {
#if IODRV_HAVE_EMU
  if (dll_) {
    auto entry32 = [&](const BusDescEntry* e, std::uint32_t list) {
      unsigned char b[69] = {};
      std::memcpy(b, e, 65);
      std::memcpy(b + 65, &list, 4);
      return guestCopy(b, sizeof b);
    };
    std::uint32_t g = 0;
    if (p != nullptr) {
      std::uint32_t first = 0;
      if (const BusDescEntry* f = p->pFirstEntry) {
        std::uint32_t list = 0;
        if (f->ppEntries != nullptr) {
          std::vector<std::uint32_t> entries(f->usEntryCount);
          for (std::size_t k = 0; k < entries.size(); ++k)
            entries[k] = f->ppEntries[k] == nullptr ? 0 : entry32(f->ppEntries[k], 0);
          list = guestCopy(entries.data(), entries.size() * 4);
        }
        first = entry32(f, list);
      }
      unsigned char b[79] = {};
      std::memcpy(b, p, 75);
      std::memcpy(b + 75, &first, 4);
      g = guestCopy(b, sizeof b);
      seen_[p] = g;
    }
    return static_cast<std::int32_t>(call(52, {g, d}));
  }
#endif
  return table_.IODrvFctConfigureDevice(p, d);
}

std::int32_t LoadedDriver::IODrvFctStartWriteOutputs(std::uint32_t d) {
  IODRV_DLL_CALL(56, d)
  return table_.IODrvFctStartWriteOutputs(d);
}

std::int32_t LoadedDriver::IODrvFctWriteOutputs(std::uint32_t a, std::int32_t n, const std::uint8_t* p,
                                                       std::uint32_t d) {
  IODRV_DLL_CALL(60, a, static_cast<std::uint32_t>(n), pass(p, n > 0 ? static_cast<std::size_t>(n) : 1), d)
  return table_.IODrvFctWriteOutputs(a, n, p, d);
}

std::int32_t LoadedDriver::IODrvFctDoneWriteOutputs(std::uint32_t d) {
  IODRV_DLL_CALL(64, d)
  return table_.IODrvFctDoneWriteOutputs(d);
}

std::int32_t LoadedDriver::IODrvFctStartReadInputs(std::uint32_t d) {
  IODRV_DLL_CALL(72, d)
  return table_.IODrvFctStartReadInputs(d);
}

std::int32_t LoadedDriver::IODrvFctReadInputs(std::uint32_t a, std::int32_t n, std::uint8_t* p,
                                                     std::uint32_t d) {
  IODRV_DLL_CALL(76, a, static_cast<std::uint32_t>(n), pass(p, n > 0 ? static_cast<std::size_t>(n) : 1, true), d)
  return table_.IODrvFctReadInputs(a, n, p, d);
}

std::int32_t LoadedDriver::IODrvFctDoneReadInputs(std::uint32_t d) {
  IODRV_DLL_CALL(80, d)
  return table_.IODrvFctDoneReadInputs(d);
}

void* LoadedDriver::IODrvFctGetExtRefTable() {
#if IODRV_HAVE_EMU
  if (dll_) return emu::hostPtr(call(136, {}));
#endif
  return table_.IODrvFctGetExtRefTable();
}

std::int32_t LoadedDriver::IODrvFctLibReserved() {
  IODRV_DLL_CALL(140)
  return table_.IODrvFctLibReserved();
}

std::int32_t LoadedDriver::IODrvFctLibGetState() {
  IODRV_DLL_CALL(144)
  return table_.IODrvFctLibGetState();
}

bool LoadedDriver::IODrvFctGetRevision(std::uint32_t* r, std::uint32_t* b) {
#if IODRV_HAVE_EMU
  if (dll_) {
    return (call(176, {pass(r, 4, true), pass(b, 4, true)}) & 0xFF) != 0;
  }
#endif
  return table_.IODrvFctGetRevision(r, b);
}

