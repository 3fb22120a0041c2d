// A driver library reached through its function table, as the host reaches
// it: the native library (.so, either width), or the production DLL on the
// emulated i386 CPU (dll_host.h). Which one is settled once, when the library
// is loaded; the entries keep their native signatures either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "../frame/function_table.h"
#include "../profibus/halvex.h"

class DllDriver;

// Called after every entry a DLL ran, with the entry's table offset, the
// fault of the emulated CPU (empty if none) and whether it returned with
// interrupts off.
using AfterDllCall = std::function<void(std::size_t offset, const std::string& fault, bool interruptsOff)>;

class TableDriver {
 public:
  virtual ~TableDriver() = default;

  virtual bool loaded() const = 0;
  virtual std::string error() const = 0;
  // A fault of the emulated CPU during the last call (empty on native).
  virtual std::string fault() const = 0;
  // The DLL's side of the simulated host, or null for a native library.
  virtual DllDriver* dll() = 0;

  // IODrvInit with the host's services and the driver table, and
  // IODrvFctInit, through the library's exports.
  virtual std::int32_t init() = 0;
  virtual std::int32_t fctInit() = 0;

  // Table words by the host's 32-bit byte offset, as the driver sees them.
  virtual IODrvWord word(std::size_t n) = 0;
  virtual void setWord(std::size_t n, IODrvWord v) = 0;
  virtual IODrvWord wordAddress(std::size_t n) = 0;
  // The address of an export, as the driver's table would hold it.
  virtual IODrvWord exportAddress(const char* name) = 0;
  // A host function with nArgs word arguments, as a value for a table word.
  virtual IODrvWord hostEntry(void* fn, int nArgs) = 0;
  // The address the driver was last handed for a host pointer.
  virtual const void* seen(const void* hostPointer) const = 0;

  // The entries, called through the table.
  virtual std::int32_t IODrvFctExit() = 0;
  virtual std::int32_t IODrvFctGetId(IODrvSWord* plDeviceCount) = 0;
  virtual std::int32_t IODrvFctGetVersion(const char** ppszVersion) = 0;
  virtual std::int32_t IODrvFctGetDescription(char* pszBuffer, std::uint32_t ulLength) = 0;
  virtual std::int32_t IODrvFctGetModuleName(char* pszModuleName) = 0;
  virtual std::int32_t IODrvFctGetDeviceFlags(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctGetIORange(IODrvWord* pulOffset, IODrvWord* pulSize) = 0;
  virtual std::int32_t IODrvFctStartConfigureIONet(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctConfigureIONet(std::uint32_t ulDeviceNr, void* pccm, std::uint32_t ulParam) = 0;
  virtual std::int32_t IODrvFctDoneConfigureIONet(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctConfigureModule(std::int32_t iModule, const ModConfData* p,
                                               std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctConfigureDevice(const BusDesc* pBusDesc, std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctStartWriteOutputs(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctWriteOutputs(std::uint32_t ulAddress, std::int32_t lSize, const std::uint8_t* pbData,
                                            std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctDoneWriteOutputs(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctStartReadInputs(std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctReadInputs(std::uint32_t ulAddress, std::int32_t lSize, std::uint8_t* pbData,
                                          std::uint32_t ulDeviceNr) = 0;
  virtual std::int32_t IODrvFctDoneReadInputs(std::uint32_t ulDeviceNr) = 0;
  virtual void* IODrvFctGetExtRefTable() = 0;
  virtual std::int32_t IODrvFctLibReserved() = 0;
  virtual std::int32_t IODrvFctLibGetState() = 0;
  virtual bool IODrvFctGetRevision(std::uint32_t* pulRevision, std::uint32_t* pulBuild) = 0;
};
