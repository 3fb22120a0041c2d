// The module store and the configuration entries that feed it.
#include <cstring>

#include "../frame/driver.h"
#include "../frame/host_wrappers.h"
#include "halvex.h"

// Filled in arrival order by StoreModule; nModules is the count of leading rows in use in all six
// arrays at once.
ModuleTable g_moduleTable;
// Derived from g_moduleTable, so every change to the store is followed by RebuildModuleRanges;
// otherwise the cyclic search would use stale ranges.
ModuleRangeIndex g_outputRanges, g_inputRanges;

namespace {

// A block the host left out (null pointer) is stored as zeros.
void copyBlock(std::uint8_t* pDest, const std::uint8_t* pSource, std::size_t size) {
  // Only the source is checked for null; pDest must have room for size bytes.
  if (pSource != nullptr)
    std::memcpy(pDest, pSource, size);
  else
    std::memset(pDest, 0, size);
}

} // namespace

// A null record empties the store by resetting the count, leaving the old rows' bytes in place. A
// non-null record is copied into the next free row. Each path returns 1.
std::int32_t StoreModule(const ModConfData* pModConfData) {
  ModuleTable& t = g_moduleTable;
  if (pModConfData == nullptr) {
    t.nModules = 0;
    RebuildModuleRanges();
    return 1;
  }
  // At 128 stored modules further records are dropped, yet the call still reports 1.
  if (t.nModules >= MAX_MODULES) return 1;
  const int i = t.nModules;
  copyBlock(t.aIoDesc[i], pModConfData->pIoDesc, IO_DESC_SIZE);
  copyBlock(t.aBlock16[i], pModConfData->pBlock16, BLOCK16_SIZE);
  copyBlock(t.aPrmData[i], pModConfData->pPrmData, PRM_DATA_SIZE);
  copyBlock(t.aCfgData[i], pModConfData->pCfgData, CFG_DATA_SIZE);
  copyBlock(t.aBlock492[i], pModConfData->pBlock492, BLOCK492_SIZE);
  copyBlock(t.aBlock102[i], pModConfData->pBlock102, BLOCK102_SIZE);
  ++t.nModules;
  RebuildModuleRanges();
  return 1;
}

namespace {

// Example: an output start of 16 with a count of 24 lists [16, 40). A start of 0xFFFFFFF8 with a
// count of 16 ends at 2^32 + 8 and is skipped.
void buildRanges(ModuleRangeIndex& x, bool outputs) {
  constexpr std::uint64_t kBitSpace = std::uint64_t{1} << 32;
  x.n = 0;
  x.firstStart = 1;
  x.firstEnd = 0;
  for (int i = 0; i < g_moduleTable.nModules; ++i) {
    IoDesc io;
    std::memcpy(&io, g_moduleTable.aIoDesc[i], sizeof io);
    const std::uint64_t start = outputs ? io.ulOutputBitStart : io.ulInputBitStart;
    const std::uint64_t end = start + (outputs ? io.ulOutputBitCount : io.ulInputBitCount);
    if (end > kBitSpace) continue; // runs past the bit space: never matches
    // Only store index 0 sets the first range. If module 0 is skipped, firstStart stays 1 and
    // firstEnd 0, an empty range that no request satisfies.
    if (i == 0) {
      x.firstStart = start;
      x.firstEnd = end;
    }
    // Insertion by start; an equal start goes after, keeping store order.
    int j = x.n++;
    // Example: with starts 0 and 32 listed, a new start of 16 shifts the 32 up one place and lands
    // at j = 1.
    for (; j > 0 && x.start[j - 1] > start; --j) {
      x.module[j] = x.module[j - 1];
      x.start[j] = x.start[j - 1];
      x.end[j] = x.end[j - 1];
    }
    x.module[j] = static_cast<std::uint8_t>(i);
    x.start[j] = start;
    x.end[j] = end;
  }
  // Prefix maximum of the ends: ends 40, 24, 64 give 40, 40, 64. This lets the downward search
  // stop once no earlier range reaches past the request.
  for (int j = 0; j < x.n; ++j) x.maxEnd[j] = j == 0 || x.end[j] > x.maxEnd[j - 1] ? x.end[j] : x.maxEnd[j - 1];
}

} // namespace

void RebuildModuleRanges() {
  buildRanges(g_outputRanges, true);
  buildRanges(g_inputRanges, false);
}

std::int32_t IODRV_CALL IODrvFctStartConfigureIONet(std::uint32_t ulDeviceNr) {
  IODrvHostPrint("Halvex: IODrvFctStartConfigureIONet(ulDeviceNr=%ld)\n", IODrvHostLong(ulDeviceNr));
  // Any modules configured before are dropped here, so a new configuration starts from an empty
  // store.
  return StoreModule(nullptr);
}

std::int32_t IODRV_CALL IODrvFctConfigureIONet(std::uint32_t ulDeviceNr, void* pccm, std::uint32_t ulParam) {
  IODrvHostPrint("Halvex: IODrvFctConfigureIONet(ulDeviceNr=%ld, pccm=%p, ulParam=%ld)\n",
                 IODrvHostLong(ulDeviceNr), pccm, IODrvHostLong(ulParam));
  // The net call only logs; nothing is stored from pccm.
  return 1;
}

std::int32_t IODRV_CALL IODrvFctDoneConfigureIONet(std::uint32_t ulDeviceNr) {
  IODrvHostPrint("Halvex: IODrvFctDoneConfigureIONet(ulDeviceNr=%ld)\n", IODrvHostLong(ulDeviceNr));
  return 1;
}

std::int32_t IODRV_CALL IODrvFctConfigureModule(std::int32_t iModule, const ModConfData* pModConfData,
                                                std::uint32_t ulDeviceNr) {
  IODrvHostPrint("Halvex: IODrvFctConfigureModule(iModule=%d, pModConfData=%p, ulDeviceNr=%ld)\n",
                 static_cast<int>(iModule), static_cast<const void*>(pModConfData), IODrvHostLong(ulDeviceNr));
  // iModule is only logged: the record goes into the next free row whatever its number, and the
  // store's result is ignored.
  StoreModule(pModConfData);
  return 1;
}
