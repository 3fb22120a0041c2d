/*
 * Serves a driver's host services through static functions that forward to one current SimHost,
 * because the plain function pointers in the services table cannot carry an object. A SimHost
 * becomes current when it is built and again on makeCurrent, and its destructor clears the pointer
 * only if it is still current. File services map host names below a root directory and keep up to
 * 16 open files in one process-wide table shared by every host. Port services record each access
 * and pass it on to an optional device. DriverLib opens a library with dlopen and calls its init
 * exports.
 */
#include "sim_host.h"

#include "../trace/bus_access.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

// While this is null, the print, size, open and port services return at once; read and close still
// act on the shared file table.
SimHost* SimHost::current_ = nullptr;

namespace {

// Handles are the slot index plus one, so 0 can mean a failed open and valid handles run from 1 to
// 16.
constexpr int kMaxFiles = 16;
std::FILE* s_files[kMaxFiles];

// Handles out of range, such as 0 or 17, give null instead of indexing outside s_files; handle 3
// maps to s_files[2].
std::FILE* fileFor(IODrvWord hFile) {
  return hFile >= 1 && hFile <= static_cast<IODrvWord>(kMaxFiles) ? s_files[hFile - 1] : nullptr;
}

} // namespace

SimHost::SimHost() {
  current_ = this;
  fillServices();
}

// Destroying an older host leaves a newer current one in place.
SimHost::~SimHost() {
  if (current_ == this) current_ = nullptr;
}

void SimHost::fillServices() {
  services.pfnPrint = svcPrint;
  services.pfnFileGetSize = svcFileGetSize;
  services.pfnFileOpen = svcFileOpen;
  services.pfnFileRead = svcFileRead;
  services.pfnFileClose = svcFileClose;
  services.pfnInWord = svcInWord;
  // The double cast lets the slot hold svcOutWord even though its signature differs from
  // PFN_IODrvHostOutWord.
  services.pfnOutWord = reinterpret_cast<PFN_IODrvHostOutWord>(reinterpret_cast<void (*)()>(svcOutWord));
  services.pfnOutDword = svcOutDword;
}

void SimHost::clearServices() { services = IODrvHostServices{}; }

std::string SimHost::hostPathToLocal(const char* hostName) const {
  std::string name = hostName;
  // A drive letter is dropped only when the second character is a colon. For example,
  // "C:\DAV3I.CFG" becomes "\DAV3I.CFG", then loses its leading separators, and with the root "."
  // it ends as "./DAV3I.CFG".
  if (name.size() >= 2 && name[1] == ':') name.erase(0, 2);
  while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
  for (char& c : name)
    if (c == '\\') c = '/';
  return fileRoot_ + "/" + name;
}

void IODRV_CALL SimHost::svcPrint(const char* pszFormat, va_list args) {
  if (current_ == nullptr) return;
  // vsnprintf consumes a va_list, so the measuring pass works on a copy and the original stays
  // usable for the real pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
  va_end(copy);
  // Empty output or a formatting error adds nothing to the log and skips onPrint.
  if (n <= 0) return;
  // The extra byte holds the terminator that vsnprintf writes; the resize cuts it off again.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), pszFormat, args);
  text.resize(static_cast<std::size_t>(n));
  current_->log += text;
  if (current_->onPrint) current_->onPrint(text);
}

IODrvSWord IODRV_CALL SimHost::svcFileGetSize(const char* pszName) {
  if (current_ == nullptr) return -1;
  // The call is recorded before the lookup, whether or not the file exists.
  current_->fileCalls.push_back(std::string("size ") + pszName);
  struct stat st;
  if (stat(current_->hostPathToLocal(pszName).c_str(), &st) != 0) return -1;
  return static_cast<IODrvSWord>(st.st_size);
}

IODrvWord IODRV_CALL SimHost::svcFileOpen(const char* pszName, const char* pszMode) {
  if (current_ == nullptr) return 0;
  current_->fileCalls.push_back(std::string("open ") + pszName + " " + pszMode);
  // This takes the first free slot. If fopen fails the slot stays free and 0 is returned, and with
  // all 16 slots in use the result is 0 as well.
  for (int i = 0; i < kMaxFiles; ++i) {
    if (s_files[i] != nullptr) continue;
    s_files[i] = std::fopen(current_->hostPathToLocal(pszName).c_str(), pszMode);
    return s_files[i] == nullptr ? 0 : static_cast<IODrvWord>(i + 1);
  }
  return 0;
}

IODrvSWord IODRV_CALL SimHost::svcFileRead(IODrvWord hFile, void* pBuffer, IODrvWord ulCount) {
  // The read is recorded even for a bad handle, and with no current host the file is still read.
  if (current_ != nullptr) current_->fileCalls.push_back("read " + std::to_string(ulCount));
  std::FILE* f = fileFor(hFile);
  if (f == nullptr) return -1;
  // This returns the count fread actually read, which can be less than ulCount at end of file.
  return static_cast<IODrvSWord>(std::fread(pBuffer, 1, ulCount, f));
}

IODrvSWord IODRV_CALL SimHost::svcFileClose(IODrvWord hFile) {
  if (current_ != nullptr) current_->fileCalls.push_back("close");
  std::FILE* f = fileFor(hFile);
  if (f == nullptr) return -1;
  // The slot is freed before fclose, so the handle can be reused whatever fclose returns.
  s_files[hFile - 1] = nullptr;
  return std::fclose(f);
}

// Every port service call goes to the bus record, and to ports unless the
// host keeps none.
void SimHost::notePort(const PortAccess& a) {
  if (keepPorts) ports.push_back(a);
  // Both output kinds count as writes; the width is 32 only for Out32 and 16 otherwise, reads
  // included.
  trace::record({trace::Kind::Port, a.kind != PortAccess::In,
                 static_cast<std::uint8_t>(a.kind == PortAccess::Out32 ? 32 : 16), a.port, a.value});
}

IODrvSWord IODRV_CALL SimHost::svcInWord(IODrvWord ulPort) {
  if (current_ == nullptr) return 0;
  const std::uint32_t port = static_cast<std::uint32_t>(ulPort);
  // With no device a read returns 0 but is still recorded.
  const std::uint16_t v = current_->portDevice != nullptr ? current_->portDevice->in16(port) : 0;
  current_->notePort({PortAccess::In, port, v});
  return v;
}

IODrvSWord IODRV_CALL SimHost::svcOutWord(IODrvWord ulPort, IODrvWord ulValue) {
  if (current_ == nullptr) return 0;
  const std::uint32_t port = static_cast<std::uint32_t>(ulPort);
  // The record keeps the full value, but the device receives only its low 16 bits.
  current_->notePort({PortAccess::Out16, port, static_cast<std::uint32_t>(ulValue)});
  if (current_->portDevice != nullptr) current_->portDevice->out16(port, static_cast<std::uint16_t>(ulValue));
  return 0;
}

IODrvSWord IODRV_CALL SimHost::svcOutDword(IODrvWord ulPort, IODrvWord ulValue) {
  if (current_ == nullptr) return 0;
  const std::uint32_t port = static_cast<std::uint32_t>(ulPort);
  const std::uint32_t value = static_cast<std::uint32_t>(ulValue);
  current_->notePort({PortAccess::Out32, port, value});
  if (current_->portDevice != nullptr) current_->portDevice->out32(port, value);
  return 0;
}

DriverLib::DriverLib(const std::string& path, bool global) {
  // RTLD_NOW resolves every symbol at load, so a library with an unresolved name fails here rather
  // than at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle_ == nullptr) {
    const char* e = dlerror();
    // dlerror can return null; the fallback message keeps error() non-empty after a failed load.
    error_ = e != nullptr ? e : "cannot load " + path;
  }
}

DriverLib::~DriverLib() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DriverLib::symbol(const char* name) const { return handle_ == nullptr ? nullptr : dlsym(handle_, name); }

std::int32_t DriverLib::init(SimHost& host, IODrvFunctionTable* table) {
  // The host is made current before IODrvInit so that prints during init reach it; a missing
  // export gives 0 without any call.
  const auto pfn = reinterpret_cast<PFN_IODrvInit>(symbol("_IODrvInit"));
  host.makeCurrent();
  return pfn == nullptr ? 0 : pfn(&host.services, table);
}

std::int32_t DriverLib::fctInit() {
  typedef std::int32_t(IODRV_CALL * PFN_IODrvFctInit)(void);
  const auto pfn = reinterpret_cast<PFN_IODrvFctInit>(symbol("_IODrvFctInit"));
  // Unlike init, this does not make a host current; NativeDriver::fctInit does that before calling
  // it.
  return pfn == nullptr ? 0 : pfn();
}
