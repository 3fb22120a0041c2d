// Process data between the host's buffers and the slaves' sub-areas, found
// by bit address. No log, no host call and no allocation on this path.
#include <cstring>

#include "../frame/driver.h"
#include "halvex.h"

namespace {

constexpr std::uint64_t kBitSpace = std::uint64_t{1} << 32;
constexpr std::uint64_t kSubAreaBits = MODULE_DATA_SIZE * 8;

// Bits [A, A + S] in the range [start, start + count) of the first stored
// module, in store order, that holds them all. Sums are taken 64 bits wide,
// so nothing that runs past the 32-bit bit space matches and nothing wraps
// into a module it is not inside. The first matching module wins even when
// the request lies beyond its 256-byte sub-area (a range longer than 2048
// bits): then nothing is found at all.
//
// The module stored first wins whenever it holds the request, so it is
// tested before anything else: with one slave per range, the usual net, a
// request for the first slave costs two comparisons. Otherwise the search
// runs on the ranges sorted by start: the candidates start at or below A,
// and going down from the last of them it stops where no earlier range
// reaches past A + S; among the ranges that hold the request the lowest
// store index wins. With ranges that do not overlap that is one or two
// steps, whatever the number of modules.
template <bool kOutputs>
std::uint8_t* findByte(std::uint64_t A, std::uint64_t S) {
  const ModuleRangeIndex& x = kOutputs ? g_outputRanges : g_inputRanges;
  const std::uint64_t last = A + S;
  std::uint64_t start;
  int module;
  if (A >= x.firstStart && last < x.firstEnd) {
    start = x.firstStart;
    module = 0;
  } else {
    if (last >= kBitSpace) return nullptr;
    // lo: how many ranges start at or below A (a branch-free binary search).
    int lo = 0;
    for (int step = MAX_MODULES; step > 0; step >>= 1)
      if (lo + step <= x.n && x.start[lo + step - 1] <= A) lo += step;
    int best = -1;
    for (int j = lo - 1; j >= 0 && x.maxEnd[j] > last; --j)
      if (x.end[j] > last && (best < 0 || x.module[j] < x.module[best])) best = j;
    if (best < 0) return nullptr;
    start = x.start[best];
    module = x.module[best];
  }
  if (last - start >= kSubAreaBits) return nullptr;
  ModuleRecord& rec = g_processArea.aModule[module];
  return (kOutputs ? rec.abOutputs : rec.abInputs) + (A - start) / 8;
}

}  // namespace

std::uint8_t* FindOutputByte(std::uint64_t A, std::uint64_t S) { return findByte<true>(A, S); }
std::uint8_t* FindInputByte(std::uint64_t A, std::uint64_t S) { return findByte<false>(A, S); }

std::int32_t IODRV_CALL IODrvFctStartWriteOutputs(std::uint32_t) { return 1; }
#if IODRV_MUTANT == 7
// A fault built into a test library only: a slot amid the area, never
// configured, marked in use at the end of the second cycle.
std::int32_t IODRV_CALL IODrvFctDoneWriteOutputs(std::uint32_t) {
  static int calls = 0;
  if (++calls == 2) g_processArea.aModule[MAX_MODULES / 2].ucInUse = 0xFF;
  return 1;
}
#else
std::int32_t IODRV_CALL IODrvFctDoneWriteOutputs(std::uint32_t) { return 1; }
#endif
std::int32_t IODRV_CALL IODrvFctStartReadInputs(std::uint32_t) { return 1; }
std::int32_t IODRV_CALL IODrvFctDoneReadInputs(std::uint32_t) { return 1; }

// Size -1 (and any size below it) asks for nothing; 0 is the single bit at bit
// address ulAddress; a positive size is that many bytes from byte address
// ulAddress.
std::int32_t IODRV_CALL IODrvFctWriteOutputs(std::uint32_t ulAddress, std::int32_t lSize, const std::uint8_t* pbData,
                                             std::uint32_t) {
  if (pbData == nullptr) return 0;
  if (lSize < 0) return 1;
  if (lSize == 0) {
    std::uint8_t* p = FindOutputByte(ulAddress, 0);
    if (p != nullptr) {
      const std::uint8_t m = static_cast<std::uint8_t>(1u << (ulAddress % 8));
      *p = (pbData[0] & m) != 0 ? static_cast<std::uint8_t>(*p | m) : static_cast<std::uint8_t>(*p & ~m);
    }
    return 1;
  }
  std::uint8_t* p = FindOutputByte(std::uint64_t{ulAddress} * 8, std::uint64_t(lSize) * 8 - 1);
#if IODRV_MUTANT == 6
  // A fault built into a test library only: one output byte too few.
  if (p != nullptr) std::memcpy(p, pbData, static_cast<std::size_t>(lSize) - 1);
#else
  if (p != nullptr) std::memcpy(p, pbData, static_cast<std::size_t>(lSize));
#endif
  return 1;
}

std::int32_t IODRV_CALL IODrvFctReadInputs(std::uint32_t ulAddress, std::int32_t lSize, std::uint8_t* pbData,
                                           std::uint32_t) {
  if (pbData == nullptr) return 0;
  if (lSize < 0) return 1;
  if (lSize == 0) {
    const std::uint8_t* p = FindInputByte(ulAddress, 0);
    if (p != nullptr) {
      const std::uint8_t m = static_cast<std::uint8_t>(1u << (ulAddress % 8));
      pbData[0] = (*p & m) != 0 ? static_cast<std::uint8_t>(pbData[0] | m) : static_cast<std::uint8_t>(pbData[0] & ~m);
    }
    return 1;
  }
  const std::uint8_t* p = FindInputByte(std::uint64_t{ulAddress} * 8, std::uint64_t(lSize) * 8 - 1);
  if (p != nullptr) std::memcpy(pbData, p, static_cast<std::size_t>(lSize));
  return 1;
}
