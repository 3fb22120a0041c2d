// qmxdrv's identity and its configuration entries, which it accepts and
// ignores: the FPGA needs no configuration from the host.
#include "../frame/driver.h"
#include "../frame/host_wrappers.h"
#include "backend_select.h"

extern "C" IODRV_EXPORT void IODRV_CALL QMXDrv_dll(void) IODRV_EXPORT_AS("_QMXDrv_dll");
extern "C" void IODRV_CALL QMXDrv_dll(void) {}

constexpr IODrvWord QMXDRV_IO_SIZE = 0x10000;

const DriverIdentity g_driverIdentity = {
#if IODRV_MUTANT == 3
    .pszInitLog = "QMXDrv: IODrvFctInit()\n",  // a fault built into a test library only: the line changed
#else
    .pszInitLog = "QMXDrv: IODrvFctInit\n",
#endif
    .pfnInitHook = selectAccessBackend,
    .pszVersionText = "V1.3",
    .lVersionNumber = 1300,
    .pszVersionLogBefore = "QMXDrv: ->IODrvFctGetVersion(ppszVersion=0x%p)\n",
    .pszVersionLogAfter = "QMXDrv: <-IODrvFctGetVersion()=%ld\n",
    .pszDescription = "Tavelin Brenix-T driver",
    .pszModuleName = "QMXDrv",
    .pszModuleNameLog = "QMXDrv: IODrvFctGetModuleName(pszModuleName=%s)\n",
    .pszExitLog = "QMXDrv: IODrvFctExit()\n",
    // GetId, GetExtRefTable and LibGetState do not log in this driver.
};

std::int32_t IODRV_CALL IODrvFctGetDeviceFlags(std::uint32_t) { return 0; }

std::int32_t IODRV_CALL IODrvFctGetIORange(IODrvWord* pulOffset, IODrvWord* pulSize) {
  if (pulOffset != nullptr) *pulOffset = 0;
  if (pulSize != nullptr) *pulSize = QMXDRV_IO_SIZE;
  IODrvHostPrint("QMXDrv: IODrvFctGetIORange(pulOffset=%p, pulSize=%p) Offset=%d, Size=%d\n",
                 static_cast<void*>(pulOffset), static_cast<void*>(pulSize),
                 pulOffset != nullptr ? static_cast<int>(*pulOffset) : 0,
                 pulSize != nullptr ? static_cast<int>(*pulSize) : 0);
  return 1;
}

std::int32_t IODRV_CALL IODrvFctStartConfigureIONet(std::uint32_t) { return 1; }
std::int32_t IODRV_CALL IODrvFctConfigureIONet(std::uint32_t, void*, std::uint32_t) { return 1; }
std::int32_t IODRV_CALL IODrvFctDoneConfigureIONet(std::uint32_t) { return 1; }
std::int32_t IODRV_CALL IODrvFctConfigureModule(std::int32_t, const ModConfData*, std::uint32_t) { return 1; }
std::int32_t IODRV_CALL IODrvFctConfigureDevice(const BusDesc*, std::uint32_t) { return 1; }
