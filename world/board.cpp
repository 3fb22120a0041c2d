/*
 * Builds a simulated board's register memory and gets the host side ready for the selection. For
 * the PCI row the registers are one shared page mapped twice, the board's view and the driver's;
 * the other rows point into the physical view at the row's FPGA offset. The host program's answers
 * and call counts go through symbols looked up at run time, so both calls do nothing when the
 * program is absent.
 */
#include "board.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../emu/host_memory.h"
#include "hostprog.h"
#include "rtt32_sim.h"

void prepareHostSide(const BoardKind& kind, SimHost& host, const std::string& dir, std::uintptr_t pciBase) {
  host.setFileRoot(dir);
  const std::string path = host.hostPathToLocal("C:\\DAV3I.CFG");
  if (kind.configText == nullptr) {
    // Without config text, a file left at that path is removed, so the selection finds none.
    std::remove(path.c_str());
  } else if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputs(kind.configText, f);
    std::fclose(f);
  }
  // Rows whose host program exports none of the functions get no answers.
  if (kind.hostProgExports > 0) hostProgSetAnswers(kind.vmware, kind.congatec, kind.usePci, pciBase);
}

// mapRegisters runs while regs_ is initialised; pciFile_, pci_ and pciDriverView_ are declared
// earlier, so the values it stores are not reset, and ports_, declared later, is built over the
// finished registers.
SimBoard::SimBoard(const BoardKind& kind, const std::string& dir, FpgaPorts::Mode ports)
    : kind_(kind), dir_(dir), regs_(mapRegisters()), ports_(regs_, ports) {}

// The PCI page (every board has one to hand out), and where the row puts
// the FPGA's registers.
std::uint8_t* SimBoard::mapRegisters() {
#if defined(MAP_32BIT) && defined(__x86_64__)
  const int low = MAP_32BIT;
#else
  const int low = 0;
#endif
  pciFile_ = memfd_create("board-pci", 0);
  if (pciFile_ >= 0 && ftruncate(pciFile_, 4096) == 0) {
    // Both mappings share one MAP_SHARED file, so a write through either view is seen through the
    // other; a failed mapping leaves its pointer null.
    void* a = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | low, pciFile_, 0);
    void* b = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | low, pciFile_, 0);
    pci_ = a == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(a);
    pciDriverView_ = b == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(b);
  }
  const RegisterHome& home = *kind_.registers;
  if (home.window == trace::Kind::Pci) return pci_;
  return static_cast<std::uint8_t*>(rtt32SimPhysView(home.physical, home.size)) + home.fpgaOffset;
}

SimBoard::~SimBoard() {
  if (pci_ != nullptr) munmap(pci_, 4096);
  if (pciDriverView_ != nullptr) munmap(pciDriverView_, 4096);
  emu::noteHostMemoryReleased();  // a DLL may have used the PCI window
  if (pciFile_ >= 0) close(pciFile_);
}

void SimBoard::prepareHost(SimHost& host) const { prepareHostSide(kind_, host, dir_, pciWindow()); }

// Copies FPGA bytes 0..1023 onto bytes 1024..2047.
void SimBoard::loopback() { std::memmove(regs_ + 1024, regs_, 1024); }

void hostProgSetAnswers(std::int32_t vmware, std::int32_t congatec, std::int32_t usePci, std::uintptr_t pciBase) {
  typedef void (*Set)(std::int32_t, std::int32_t, std::int32_t, std::uintptr_t);
  // A missing symbol makes this do nothing, as hostProgCallCount then returns 0.
  if (auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "hostProgSet"))) set(vmware, congatec, usePci, pciBase);
}

int hostProgCallCount(int which) {
  typedef int (*Calls)(int);
  auto calls = reinterpret_cast<Calls>(dlsym(RTLD_DEFAULT, "hostProgCalls"));
  return calls == nullptr ? 0 : calls(which);
}
