/*
 * Chooses the FPGA access back-end at start-up. selectAccessBackend reads the ISA width from the
 * configuration file, installs the matching ISA row, and then asks the host program a chain of
 * questions: the virtual-machine query, the board query, the PCI query and the PCI base address.
 * The answers swap in the VM, PCI or LPC row. Each configuration key is read from the file afresh.
 * When a query function is absent, the selection stops and keeps the row installed so far.
 */
#include "backend_select.h"

#include <cstdlib>
#include <cstring>

#include "../frame/host_wrappers.h"
#include "../platform/host_program.h"
#include "backends.h"

// Stays 'M' unless probeLpcInputFunc runs on the LPC path and finds "LPCInputFunc=P".
char lpcInputFunc = 'M';

namespace {

const char kConfigFile[] = "C:\\DAV3I.CFG";

// The null checks below treat a null lookup result as an absent host function.
HostProgramQuery queryFunction(const char* name) { return reinterpret_cast<HostProgramQuery>(hostProgramLookup(name)); }

} // namespace

// The key is set when its exact text occurs anywhere in the file (up to its
// first 0 byte); the file is read afresh for every key.
bool configFileContains(const char* text) {
  const IODrvSWord size = IODrvHostFileGetSize(kConfigFile);
  // A zero or negative size counts as no file, and so as no key.
  if (size <= 0) return false;
  const IODrvWord handle = IODrvHostFileOpen(kConfigFile, "r");
  if (handle == 0) return false;
  const auto bytes = static_cast<std::size_t>(size);
  // The extra byte holds a terminating zero; the SIZE_MAX test keeps bytes + 1 from wrapping to 0.
  char* buffer = bytes < SIZE_MAX ? static_cast<char*>(std::malloc(bytes + 1)) : nullptr;
  if (buffer == nullptr) {
    IODrvHostFileClose(handle);
    return false;
  }
  // Zeroing first keeps the text terminated even if the read returns fewer bytes than the size, so
  // strstr stops inside the buffer.
  std::memset(buffer, 0, bytes + 1);
  IODrvHostFileRead(handle, buffer, static_cast<IODrvWord>(size));
  const bool found = std::strstr(buffer, text) != nullptr;
  std::free(buffer);
  IODrvHostFileClose(handle);
  return found;
}

std::int32_t probeIsaBusWidth(void) {
  // Anything other than the exact text, including an absent file, gives the 16-bit width.
  const std::int32_t width = configFileContains("ISABusWidth=32") ? 32 : 16;
  IODrvHostPrintText(width == 32 ? "ISABus optimized for 32 bit with cache\n" : "ISABus standard 16 bit\n");
  return width;
}

// One row per outcome of the selection: the seven slots it installs.
const FpgaAccessBackend kIsa16Backend = {isaWriteWord,    isaReadWord,       isaReadWord,     isa16ReadBlock,
                                         isa16WriteBlock, isa16FlushOutputs, isaReadInputByte};
// Unlike the 16-bit row, the 32-bit row has its own block read and flush, and writes go into the
// shadow.
const FpgaAccessBackend kIsa32Backend = {isaWriteWord,     isaReadWord,       isaReadWord,     isa32ReadBlock,
                                         shadowWriteBlock, isa32FlushOutputs, isaReadInputByte};
// Inside a virtual machine: the no-access word slots over the ISA width the
// probe chose (the 32-bit primitives are switched off with the window).
const FpgaAccessBackend kVm16Backend = {vmWriteWord,     vmReadWord,        vmReadWord,      isa16ReadBlock,
                                        isa16WriteBlock, isa16FlushOutputs, isaReadInputByte};
const FpgaAccessBackend kVm32Backend = {vmWriteWord,      vmReadWord,        vmReadWord,      isa32ReadBlock,
                                        shadowWriteBlock, isa32FlushOutputs, isaReadInputByte};
// The two LPC rows differ only in the third slot, input words read through the memory window or by
// port.
const FpgaAccessBackend kLpcMemBackend = {lpcWriteWord,     lpcReadWord,     lpcReadInputWordMem, lpcReadBlock,
                                          shadowWriteBlock, lpcFlushOutputs, lpcReadInputByte};
const FpgaAccessBackend kLpcPortBackend = {lpcWriteWord,     lpcReadWord,     lpcReadInputWordPort, lpcReadBlock,
                                           shadowWriteBlock, lpcFlushOutputs, lpcReadInputByte};
const FpgaAccessBackend kPciBackend = {pciWriteWord,     pciReadWord,     pciReadWord,     pciReadBlock,
                                       shadowWriteBlock, pciFlushOutputs, lpcReadInputByte};

void installBackend(const FpgaAccessBackend& row) {
  g_backend = row;
  // Identity is compared by address, so only the two VM rows themselves switch the window off;
  // every other install switches it back on.
  g_isaWindowOff = &row == &kVm16Backend || &row == &kVm32Backend;
}

void probeLpcInputFunc(void) {
  // The reset keeps a 'P' from an earlier call from carrying over when the key has gone.
  lpcInputFunc = 'M';
  if (configFileContains("LPCInputFunc=P")) lpcInputFunc = 'P';
  IODrvHostPrintText("LPCBus output to FPGA via port IO\nQMXDrv: ");
  if (lpcInputFunc == 'M') {
    IODrvHostPrintText("LPCBus input from FPGA via firmware memory read (FF801000h)\n");
#if IODRV_MUTANT == 5
    installBackend(kLpcPortBackend);  // a fault built into a test library only: the other back-end, unsaid
#else
    installBackend(kLpcMemBackend);
#endif
  } else {
    IODrvHostPrintText("LPCBus input from FPGA via port IO\n");
    installBackend(kLpcPortBackend);
  }
}

void selectAccessBackend(void) {
  IODrvHostPrintText("QMXDrv: ");
  // The width is probed before any query, so that a later virtual-machine answer can pick the VM
  // row of the same width.
  const bool wide = probeIsaBusWidth() == 32;
  // Installed before the queries, so each early return below leaves this ISA row in force.
  installBackend(wide ? kIsa32Backend : kIsa16Backend);

  const HostProgramQuery isVMware = queryFunction("_isVMware");
  if (isVMware == nullptr) {
    IODrvHostPrintText("cannot find function 'isVMWare'\n");
    return;
  }
  if (isVMware() != 0) {
    installBackend(wide ? kVm32Backend : kVm16Backend);
    IODrvHostPrintText("no FPGA access in WMWare\n");
    return;
  }
  const HostProgramQuery isCongatec = queryFunction("_isCongatec");
  if (isCongatec == nullptr) {
    IODrvHostPrintText("cannot find function 'isCongatec'\n");
    return;
  }
  // A zero answer keeps the ISA row, which the message calls memory-mapped IO.
  if (isCongatec() == 0) {
    IODrvHostPrintText("FPGA access via memory mapped IO\n");
    return;
  }
  const HostProgramQuery usePci = queryFunction("_useCongatecMemoryPCI");
  // A missing PCI query, or one answering 0, falls through to the LPC probe.
  if (usePci != nullptr && usePci() != 0) {
    const auto baseAddress =
        reinterpret_cast<HostProgramAddress>(hostProgramLookup("_getCongatecMemoryPCIBaseAddress"));
    if (baseAddress != nullptr) {
      // pciBase is set before the PCI row goes in; without the base-address function the LPC path
      // is taken instead.
      pciBase = baseAddress();
      installBackend(kPciBackend);
      IODrvHostPrintText("FPGA access via PCI-Bus\n");
      return;
    }
  }
  probeLpcInputFunc();
}
