// halvex's identity. Its device flags and I/O range (the process area) are
// with the area in process_area.cpp.
#include "../frame/driver.h"

// Exported under the C name given to IODRV_EXPORT_AS; its body is empty, so calling it has no
// effect.
extern "C" IODRV_EXPORT void IODRV_CALL Halvex_dll(void) IODRV_EXPORT_AS("_Halvex_dll");
extern "C" void IODRV_CALL Halvex_dll(void) {}

// The texts and version number the identity entries report and log. The log texts are printf
// formats whose %p, %ld and %s take arguments. pfnInitHook is null, so no extra step is given for
// initialisation.
const DriverIdentity g_driverIdentity = {
    .pszInitLog = "Halvex: IODrvFctInit\n",
    .pfnInitHook = nullptr,
    .pszVersionText = "V1.2",
    .lVersionNumber = 1200,
    .pszVersionLogBefore = "Halvex: ->IODrvFctGetVersion(ppszVersion=0x%p)\n",
    .pszVersionLogAfter = "Halvex: <-IODrvFctGetVersion()=%ld\n",
    .pszDescription = "Tavelin Halvex Profibus driver",
    .pszModuleName = "Halvex",
    .pszModuleNameLog = "Halvex: IODrvFctGetModuleName(pszModuleName=%s)\n",
    .pszExitLog = "Halvex: IODrvFctExit()\n",
    .pszGetIdLog = "Halvex: IODrvFctGetId()\n",
    .pszExtRefTableLog = "Halvex: IODrvFctGetExtRefTable()\n",
    .pszLibGetStateLog = "Halvex: IODrvFctLibGetState()\n",
};
