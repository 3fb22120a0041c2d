/*
 * Holds a per-device shadow of FPGA output words and a cache of input words, together with
 * g_backend, the slot table the selection overwrites. Writes set value and mask bits in the shadow
 * and mark the word through markOutputWord. pairedFlush later merges each pending word with the
 * hardware and writes neighbouring words as one 32-bit access where both need writing. An input
 * word is read from hardware once and served from the cache until clearDeviceImage wipes it.
 */
#include "device_image.h"

#include <cstring>

#include "backends.h"

FpgaDeviceImage g_deviceImage[FPGA_DEVICES];

// Until the selection runs, the slots reach no hardware: the word slots are
// the no-access stubs and the 16-bit block functions go only through them.
FpgaAccessBackend g_backend = {vmWriteWord,      vmReadWord,        vmReadWord,      isa16ReadBlock,
                               isa16WriteBlock, isa16FlushOutputs, isaReadInputByte};

void clearDeviceImage(std::uint32_t device) {
  FpgaDeviceImage* img = deviceImage(device);
  if (img == nullptr) return;
  for (std::uint32_t i = 0; i < FPGA_AREA_WORDS / 64; ++i) {
    // Only the touched words are visited. bits &= bits - 1 drops the lowest set bit, and ctz gives
    // its index: outputTouched[1] = 0b1010 clears words 65 and 67.
    for (std::uint64_t bits = img->outputTouched[i]; bits != 0; bits &= bits - 1) {
      const std::uint32_t k = i * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
      img->outputMask[k] = 0;
      img->outputValue[k] = 0;
    }
    img->outputTouched[i] = 0;
    img->outputPending[i] = 0;
  }
  for (std::uint32_t i = 0; i < FPGA_AREA_WORDS / 8; ++i) {
    // Each inputValid entry covers eight words, and only those flagged valid are zeroed.
    for (unsigned bits = img->inputValid[i]; bits != 0; bits &= bits - 1)
      img->inputCache[i * 8 + static_cast<std::uint32_t>(__builtin_ctz(bits))] = 0;
    img->inputValid[i] = 0;
  }
}

void shadowWriteBit(std::uint32_t device, std::uint32_t b, std::uint32_t value, std::uint32_t mask) {
  FpgaDeviceImage* img = deviceImage(device);
  // b is an FPGA byte address, and an odd byte lives in the high half. For b = 5 and mask 0x04,
  // this gives k = 2 and mask 0x0400.
  const std::uint32_t k = b / 2;
  if (img == nullptr || k >= FPGA_AREA_WORDS) return;
  if (b % 2 != 0) {
    value <<= 8;
    mask <<= 8;
  }
  const auto m = static_cast<std::uint16_t>(mask);
  markOutputWord(*img, k);
  // Every mask bit is set or cleared together, depending on whether any masked bit of value is
  // set, so one-bit masks behave as expected.
  if ((value & mask & 0xFFFF) != 0)
    img->outputValue[k] = static_cast<std::uint16_t>(img->outputValue[k] | m);
  else
    img->outputValue[k] = static_cast<std::uint16_t>(img->outputValue[k] & ~m);
  img->outputMask[k] = static_cast<std::uint16_t>(img->outputMask[k] | m);
}

// The shadow has room for the output area only: bytes of devices without a
// record, and bytes from FPGA byte 1024 on, are dropped.
void shadowWriteBlock(std::uint32_t device, std::uint32_t b, const std::uint8_t* source, std::uint32_t count) {
  FpgaDeviceImage* img = deviceImage(device);
  if (img == nullptr) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The 64-bit sum cannot wrap, and the loop stops at the first byte past the area.
    const std::uint64_t x = std::uint64_t{b} + i;
    if (x >= 2 * FPGA_AREA_WORDS) return;
    const auto k = static_cast<std::uint32_t>(x / 2);
    markOutputWord(*img, k);
    if (x % 2 == 0) {
      img->outputValue[k] = static_cast<std::uint16_t>((img->outputValue[k] & 0xFF00) | source[i]);
      img->outputMask[k] = static_cast<std::uint16_t>(img->outputMask[k] | 0x00FF);
    } else {
      img->outputValue[k] = static_cast<std::uint16_t>((img->outputValue[k] & 0x00FF) | source[i] << 8);
      img->outputMask[k] = static_cast<std::uint16_t>(img->outputMask[k] | 0xFF00);
    }
  }
}

std::uint16_t cachedInputWord(FpgaDeviceImage* img, std::uint64_t k, FpgaReadWordFn read, std::uint32_t location) {
  // Without an image or outside the area, each call reads the hardware and nothing is cached.
  if (img == nullptr || k >= FPGA_AREA_WORDS) return static_cast<std::uint16_t>(read(location));
  const auto kk = static_cast<std::uint32_t>(k);
  if (!inputCached(*img, kk)) {
    img->inputCache[kk] = static_cast<std::uint16_t>(read(location));
    setInputCached(*img, kk);
  }
  return img->inputCache[kk];
}

std::uint32_t cachedInputByte(std::uint32_t device, std::uint32_t a, FpgaReadWordFn read, std::uint32_t locationOfWord0,
                              std::uint32_t locationStep) {
  FpgaDeviceImage* img = deviceImage(device);
  if (img == nullptr || a >= 2 * FPGA_AREA_WORDS) return 0;
  const std::uint32_t k = a / 2;
  // Word location is locationOfWord0 + k * locationStep; for a = 7 that is word 3, high byte, at
  // base + 3 * step.
  const std::uint16_t word = cachedInputWord(img, k, read, locationOfWord0 + k * locationStep);
  return a % 2 != 0 ? word >> 8 : word & 0xFFu;
}

void readBlockByWords(std::uint32_t device, std::uint32_t b, std::uint8_t* dest, std::uint32_t n, FpgaFetchWordFn fetch) {
  if (n == 0) return;
  FpgaDeviceImage* img = deviceImage(device);
  std::uint32_t i = 0;
  // The loop starts at the even byte at or below b. For b = 3 and n = 2, word x = 2 gives its high
  // byte to dest[0], word 4 its low byte to dest[1], and the loop stops.
  for (std::uint64_t x = b & ~std::uint64_t{1}; i < n; x += 2) {
    const std::uint16_t v = fetch(img, x);
    if (x >= b) dest[i++] = static_cast<std::uint8_t>(v);
    if (i < n) dest[i++] = static_cast<std::uint8_t>(v >> 8);
  }
}

namespace {

struct PendingWord {
  bool write;
  std::uint16_t value;
};

PendingWord takePending(FpgaDeviceImage& img, std::uint32_t k, const PairedFlushAccess& access) {
  const std::uint16_t m = img.outputMask[k];
  // A fully masked word is written without a read. A partial one is merged with the current value:
  // mask 0x00FF, current 0x1234 and value 0x00AB give 0x12AB, which is written only if it differs.
  if (m == 0) return {false, 0};
  img.outputMask[k] = 0;
  img.outputPending[k / 64] &= ~(std::uint64_t{1} << (k % 64));
  if (m == 0xFFFF) return {true, img.outputValue[k]};
  const auto current = static_cast<std::uint16_t>(access.readCurrent(k));
  const auto merged = static_cast<std::uint16_t>((current & ~m) | (img.outputValue[k] & m));
  return {merged != current, merged};
}

void flushPair(FpgaDeviceImage& img, std::uint32_t k, const PairedFlushAccess& access) {
  if ((img.outputMask[k] | img.outputMask[k + 1]) == 0) return;
#if IODRV_MUTANT == 1
  // A fault built into a test library only: bit 0 of the pair's low word flipped.
  PendingWord lo = takePending(img, k, access);
  lo.value ^= 1;
#else
  const PendingWord lo = takePending(img, k, access);
#endif
  const PendingWord hi = takePending(img, k + 1, access);
  // One 32-bit write when both words need writing, else one 16-bit write for whichever does.
  if (lo.write && hi.write)
    access.write32(k, static_cast<std::uint32_t>(lo.value) | static_cast<std::uint32_t>(hi.value) << 16);
  else if (lo.write)
    access.write16(k, lo.value);
  else if (hi.write)
    access.write16(k + 1, hi.value);
}

} // namespace

// Pairs in ascending order, visited only where a word of the pair is pending.
void pairedFlush(std::uint32_t device, const PairedFlushAccess& access) {
  FpgaDeviceImage* img = deviceImage(device);
  if (img == nullptr) return;
  for (std::uint32_t i = 0; i < FPGA_AREA_WORDS / 64; ++i) {
    for (std::uint64_t bits = img->outputPending[i]; bits != 0;) {
      // first is rounded down to even, and both bits of the pair are cleared from the local copy,
      // so each pair is visited once: bits 0b1100 flush the pair at word 2.
      const std::uint32_t first = static_cast<std::uint32_t>(__builtin_ctzll(bits)) & ~1u;
      bits &= ~(std::uint64_t{3} << first);
      flushPair(*img, i * 64 + first, access);
    }
  }
}
