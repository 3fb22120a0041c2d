// One driver library loaded into the simulated host, reached through its
// table: the native library (.so, either width) or, where the engine is
// built, the production DLL on the emulated i386 CPU. The entries keep their
// native signatures either way.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../profibus/halvex.h"
#include "guarded_memory.h"
#include "sim_host.h"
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
  bool isDll() const;
  // Called after every entry the DLL ran, with the fault of the emulated CPU
  // (empty if none) and whether it returned with interrupts off.
  std::function<void(std::size_t offset, const std::string& fault, bool interruptsOff)> afterDllCall;

  bool loaded() const;
  std::string error() const;
  std::int32_t init();
  std::int32_t fctInit();
  std::string takeLog() {
    std::string s;
    s.swap(host.log);
    return s;
  }
  // A fault of the emulated CPU during the last call (empty on native).
  std::string fault() const;

  // Table words by host byte offset, as the driver sees them.
  IODrvWord word(std::size_t n);
  void setWord(std::size_t n, IODrvWord v);
  IODrvWord wordAddress(std::size_t n);
  // The address of an export, as the driver's table would hold it.
  IODrvWord exportAddress(const char* name);
  // A host function with nArgs word arguments, as a value for a table word.
  IODrvWord hostEntry(void* fn, int nArgs);
  // The address the driver was last handed for a host pointer.
  const void* seen(const void* hostPointer) const;

  // The entries, called through the table, with their native signatures.
  // Pointers the DLL cannot reach as they are (above 4 GiB) are handed over
  // through guest memory of the size the entry implies; memory from
  // GuardedMemory goes over as it is, so its guard pages hold for the DLL.
  std::int32_t IODrvFctExit();
  std::int32_t IODrvFctGetId(IODrvSWord* plDeviceCount);
  std::int32_t IODrvFctGetVersion(const char** ppszVersion);
  std::int32_t IODrvFctGetDescription(char* pszBuffer, std::uint32_t ulLength);
  std::int32_t IODrvFctGetModuleName(char* pszModuleName);
  std::int32_t IODrvFctGetDeviceFlags(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctGetIORange(IODrvWord* pulOffset, IODrvWord* pulSize);
  std::int32_t IODrvFctStartConfigureIONet(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctConfigureIONet(std::uint32_t ulDeviceNr, void* pccm, std::uint32_t ulParam);
  std::int32_t IODrvFctDoneConfigureIONet(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctConfigureModule(std::int32_t iModule, const ModConfData* p, std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctConfigureDevice(const BusDesc* pBusDesc, std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctStartWriteOutputs(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctWriteOutputs(std::uint32_t ulAddress, std::int32_t lSize, const std::uint8_t* pbData,
                                    std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctDoneWriteOutputs(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctStartReadInputs(std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctReadInputs(std::uint32_t ulAddress, std::int32_t lSize, std::uint8_t* pbData,
                                  std::uint32_t ulDeviceNr);
  std::int32_t IODrvFctDoneReadInputs(std::uint32_t ulDeviceNr);
  void* IODrvFctGetExtRefTable();
  std::int32_t IODrvFctLibReserved();
  std::int32_t IODrvFctLibGetState();
  bool IODrvFctGetRevision(std::uint32_t* pulRevision, std::uint32_t* pulBuild);

#if IODRV_HAVE_EMU
  DllDriver* dll() { return dll_.get(); }
#endif

 private:
  GuardedMemory tableMemory_;
  IODrvFunctionTable& table_ = *tableMemory_.as<IODrvFunctionTable>();
  std::unique_ptr<DriverLib> native_;
  std::string error_;
#if IODRV_HAVE_EMU
  std::unique_ptr<DllDriver> dll_;
  // Copies of this call and of the last one, and spare ones kept for reuse,
  // so that a steady stream of calls maps and allocates nothing.
  std::vector<std::unique_ptr<GuardedMemory>> keep_, lastCall_, spare_;
  std::map<const void*, std::uint32_t> seen_;
  std::uint32_t call(std::size_t offset, std::initializer_list<std::uint32_t> args);
  // A host pointer as a guest address: as it is when the guest can reach it,
  // else a copy of size bytes in guest memory (copied back after the call
  // when back is set).
  std::uint32_t pass(const void* p, std::size_t size, bool back = false);
  std::uint32_t guestCopy(const void* p, std::size_t size);
  std::vector<std::pair<void*, std::pair<std::uint32_t, std::size_t>>> copyBack_;
  void finishCall();
#endif
};

