// A driver DLL on the emulated i386 CPU inside the simulated host: the
// host's two tables in the host's 32-bit layout in guest memory, its services
// as guest-callable stubs that reach whatever the SimHost's own service
// table holds (so emptying or replacing a slot there works for the DLL too),
// RTT32DLL served by the same RTT32 stand-in as the native builds, and the
// host program's board functions found through GetModuleHandleA(NULL) and
// GetProcAddress in this process's global scope, as the native lookup does.
// RTT32DLL's three functions are the RTT32 stand-in's, found in the same
// scope, where the program that runs the DLL has loaded the stand-in (as the
// native qmxdrv finds them through the dynamic linker).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../emu/pe_engine.h"
#include "sim_host.h"
#include "table_driver.h"

// What a driver DLL may call on its cyclic path (the Start/Done entries,
// ReadInputs, WriteOutputs), whatever the board, the address or the size:
// msvcrt's memory functions (memcpy, memmove, memset), which run as guest
// code, and the host's port services (LPC boards) -- nothing of KERNEL32 or
// RTT32DLL, no heap, no print, no file. The one exception, not checked here:
// qmxdrv's first access to its FPGA window after a load maps the window
// through RTT32DLL, once. Of the calls an engine counted, those outside the
// rule as text ("" if none).
std::string offTheCyclicPath(const std::map<std::string, std::uint32_t>& calls);

class DllDriver {
 public:
  // A word of the host's tables, a 32-bit value or pointer: the DLL's view.
  static constexpr std::size_t kWordBytes = 4;
  static constexpr std::size_t kTableBytes = IODrvTableOffset::tableBytes;
  static constexpr std::size_t kServiceBytes = IODrvServiceOffset::tableBytes;

  DllDriver(const std::string& path, SimHost& host);
  ~DllDriver();
  DllDriver(const DllDriver&) = delete;
  DllDriver& operator=(const DllDriver&) = delete;

  bool loaded() const { return engine_.loaded(); }
  const std::string& error() const { return engine_.error(); }
  emu::Engine& engine() { return engine_; }
  const emu::Engine& engine() const { return engine_; }
  SimHost& host() { return host_; }

  // The function table in guest memory: word at host byte offset n.
  std::uint32_t& word(std::size_t n) { return table_[n / kWordBytes]; }
  emu::GuestAddr wordAddress(std::size_t n) const { return emu::guestAddr(table_ + n / kWordBytes); }
  emu::GuestAddr tableAddress() const { return emu::guestAddr(table_); }

  // IODrvInit(services, table) and IODrvFctInit through the exports.
  std::int32_t init();
  std::int32_t fctInit();
  // Calls a guest function (an entry from the table) with 32-bit arguments;
  // the service table is brought up to date with the SimHost's first. The
  // guest's interrupt flag at entry is off when interruptsOffAtEntry is set
  // (a host calling the driver from a section with interrupts off).
  std::uint32_t call(emu::GuestAddr fn, std::initializer_list<std::uint32_t> args);
  std::uint32_t call(emu::GuestAddr fn, const std::vector<std::uint32_t>& args);
  std::uint32_t callEntry(std::size_t offset, std::initializer_list<std::uint32_t> args) {
    return call(word(offset), args);
  }
  std::uint32_t callEntry(std::size_t offset, const std::vector<std::uint32_t>& args) {
    return call(word(offset), args);
  }
  bool interruptsOffAtEntry = false;
  // A guest-callable address for a host function taking nArgs words.
  emu::GuestAddr hostFunction(void* fn, int nArgs);
  // The physical windows the driver had mapped through RTT32DLL (address,
  // size); their accesses are traced in engine().accesses.
  std::vector<std::pair<emu::GuestAddr, std::uint32_t>> windows;
  // Also hand every window access to the process's bus record, with
  // offsets from the window's start; pci: the PCI window's address, if any.
  void recordAccesses(emu::GuestAddr pci);
  // Guest memory owned by this driver's engine.
  void* alloc(std::size_t size) { return engine_.alloc(size); }

 private:
  SimHost& host_;
  emu::Engine engine_;
  std::uint32_t* table_ = nullptr;
  std::uint32_t* services_ = nullptr;
  emu::GuestAddr serviceStub_[kServiceBytes / kWordBytes] = {};
  std::vector<std::size_t> serviceWords_;  // the words with a stand-in
  std::map<std::string, emu::GuestAddr> hostProgramStubs_;
  std::vector<std::uint32_t> windowPhys_;  // beside windows
  emu::GuestAddr pci_ = 0;
  void syncServices();
};

// The driver DLL at path, loaded into host and reached through its table in
// guest memory; after is called after every entry it ran.
std::unique_ptr<TableDriver> loadDll(const std::string& path, SimHost& host, const AfterDllCall& after);
