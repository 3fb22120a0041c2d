// One driver library loaded into the simulated host, reached through its
// table: the native library (.so, either width) or, where the engine is
// built, the production DLL on the emulated i386 CPU, chosen once by the file
// name. The entries keep their native signatures either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "guarded_memory.h"
#include "sim_host.h"
#include "table_driver.h"
#if IODRV_HAVE_EMU
#include "dll_host.h"
#endif

// The table word at the host's 32-bit byte offset n, read by address: on the
// i386 build this checks the layout at run time, independent of the struct.
inline IODrvWord& tableWord(IODrvFunctionTable& t, std::size_t n) {
  return *reinterpret_cast<IODrvWord*>(reinterpret_cast<char*>(&t) + IODRV_OFS(n));
}

class LoadedDriver {
 public:
  // The native driver table sits against an inaccessible page (after it, or
  // before it with GuardBefore), so a stray access beyond it crashes; the
  // DLL's table is in the engine's memory, where a stray access faults.
  // path: the library's file; a name ending in .dll runs on the emulated CPU.
  explicit LoadedDriver(const std::string& path, GuardedMemory::Edge edge = GuardedMemory::GuardAfter,
                        bool global = false);
  SimHost host;
  // Called after every entry the DLL ran, with the fault of the emulated CPU
  // (empty if none) and whether it returned with interrupts off.
  AfterDllCall afterDllCall;

  bool isDll() const { return driver_->dll() != nullptr; }
  // The DLL's side of the simulated host (null for a native library).
  DllDriver* dll() { return driver_->dll(); }
  bool loaded() const { return driver_->loaded(); }
  std::string error() const { return driver_->error(); }
  std::int32_t init() { return driver_->init(); }
  std::int32_t fctInit() { return driver_->fctInit(); }
  std::string takeLog() {
    std::string s;
    s.swap(host.log);
    return s;
  }
  // A fault of the emulated CPU during the last call (empty on native).
  std::string fault() const { return driver_->fault(); }

  // Table words by host byte offset, as the driver sees them.
  IODrvWord word(std::size_t n) { return driver_->word(n); }
  void setWord(std::size_t n, IODrvWord v) { driver_->setWord(n, v); }
  IODrvWord wordAddress(std::size_t n) { return driver_->wordAddress(n); }
  // The address of an export, as the driver's table would hold it.
  IODrvWord exportAddress(const char* name) { return driver_->exportAddress(name); }
  // A host function with nArgs word arguments, as a value for a table word.
  IODrvWord hostEntry(void* fn, int nArgs) { return driver_->hostEntry(fn, nArgs); }
  // The address the driver was last handed for a host pointer.
  const void* seen(const void* hostPointer) const { return driver_->seen(hostPointer); }

  // The entries, called through the table, with their native signatures.
  // Pointers the DLL cannot reach as they are (above 4 GiB) are handed over
  // through guest memory of the size the entry implies; memory from
  // GuardedMemory goes over as it is, so its guard pages hold for the DLL.
  std::int32_t IODrvFctExit() { return driver_->IODrvFctExit(); }
  std::int32_t IODrvFctGetId(IODrvSWord* p) { return driver_->IODrvFctGetId(p); }
  std::int32_t IODrvFctGetVersion(const char** pp) { return driver_->IODrvFctGetVersion(pp); }
  std::int32_t IODrvFctGetDescription(char* b, std::uint32_t n) { return driver_->IODrvFctGetDescription(b, n); }
  std::int32_t IODrvFctGetModuleName(char* b) { return driver_->IODrvFctGetModuleName(b); }
  std::int32_t IODrvFctGetDeviceFlags(std::uint32_t d) { return driver_->IODrvFctGetDeviceFlags(d); }
  std::int32_t IODrvFctGetIORange(IODrvWord* o, IODrvWord* s) { return driver_->IODrvFctGetIORange(o, s); }
  std::int32_t IODrvFctStartConfigureIONet(std::uint32_t d) { return driver_->IODrvFctStartConfigureIONet(d); }
  std::int32_t IODrvFctConfigureIONet(std::uint32_t d, void* pccm, std::uint32_t param) {
    return driver_->IODrvFctConfigureIONet(d, pccm, param);
  }
  std::int32_t IODrvFctDoneConfigureIONet(std::uint32_t d) { return driver_->IODrvFctDoneConfigureIONet(d); }
  std::int32_t IODrvFctConfigureModule(std::int32_t i, const ModConfData* p, std::uint32_t d) {
    return driver_->IODrvFctConfigureModule(i, p, d);
  }
  std::int32_t IODrvFctConfigureDevice(const BusDesc* p, std::uint32_t d) {
    return driver_->IODrvFctConfigureDevice(p, d);
  }
  std::int32_t IODrvFctStartWriteOutputs(std::uint32_t d) { return driver_->IODrvFctStartWriteOutputs(d); }
  std::int32_t IODrvFctWriteOutputs(std::uint32_t a, std::int32_t n, const std::uint8_t* p, std::uint32_t d) {
    return driver_->IODrvFctWriteOutputs(a, n, p, d);
  }
  std::int32_t IODrvFctDoneWriteOutputs(std::uint32_t d) { return driver_->IODrvFctDoneWriteOutputs(d); }
  std::int32_t IODrvFctStartReadInputs(std::uint32_t d) { return driver_->IODrvFctStartReadInputs(d); }
  std::int32_t IODrvFctReadInputs(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t d) {
    return driver_->IODrvFctReadInputs(a, n, p, d);
  }
  std::int32_t IODrvFctDoneReadInputs(std::uint32_t d) { return driver_->IODrvFctDoneReadInputs(d); }
  void* IODrvFctGetExtRefTable() { return driver_->IODrvFctGetExtRefTable(); }
  std::int32_t IODrvFctLibReserved() { return driver_->IODrvFctLibReserved(); }
  std::int32_t IODrvFctLibGetState() { return driver_->IODrvFctLibGetState(); }
  bool IODrvFctGetRevision(std::uint32_t* r, std::uint32_t* b) { return driver_->IODrvFctGetRevision(r, b); }

 private:
  std::unique_ptr<TableDriver> driver_;
};
