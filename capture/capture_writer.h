// The recording buffer of the proxy: one block reserved at IODrvInit, records
// claimed by an atomic bump so concurrent host threads (one per device) never
// take a lock, and no allocation or system call on the cyclic path. When a
// record does not fit, recording stops for good and every record not written
// from then on is counted; calls still pass through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture_format.h"

namespace capture {

class RecordBuffer {
 public:
  // All zero: a buffer without storage, which records nothing and counts
  // every claim as dropped. Constant-initialised, so a static one runs no
  // code when its library is loaded.
  constexpr RecordBuffer() = default;

  // Takes over storage of the given size (not freed here).
  void attach(std::uint8_t* storage, std::size_t bytes);
  // Stops recording for good and hands the storage back (null if none); a
  // call that claimed its record before may still be writing into it.
  std::uint8_t* detach();
  bool hasStorage() const { return data_ != nullptr; }
  std::size_t capacity() const { return capacity_; }

  // Room for a record of n bytes (a multiple of 8), or null when the buffer
  // is full or recording has stopped; a null return counts one drop.
  std::uint8_t* claim(std::size_t n) {
    if (stopped_.load(std::memory_order_relaxed)) return dropOne();
    const std::size_t offset = used_.fetch_add(n, std::memory_order_relaxed);
    if (n > capacity_ || offset > capacity_ - n) return overflow(offset);
    return data_ + offset;
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // The bytes of every record claimed before the first one that did not fit.
  std::size_t recordedBytes() const;
  const std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* dropOne() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::uint8_t* overflow(std::size_t offset);

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> end_{SIZE_MAX};  // offset of the first claim that failed
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stopped_{false};
};

// Starts a record of kind at r (n bytes claimed): length, kind, flags 0 and the
// thread tag; the rest of the record is zeroed up to the call fields.
inline void beginRecord(std::uint8_t* r, std::size_t n, RecordKind kind, std::uint64_t thread) {
  put<std::uint32_t>(r + kRecLength, static_cast<std::uint32_t>(n));
  put<std::uint16_t>(r + kRecKind, kind);
  put<std::uint16_t>(r + kRecFlags, 0);
  put<std::uint64_t>(r + kRecThread, thread);
}

// The call fields of a record of kind 2..4 (or an Info record).
inline void putCall(std::uint8_t* r, std::uint16_t code, std::uint16_t argCount, std::uint16_t blobCount) {
  put<std::uint16_t>(r + kCallCode, code);
  put<std::uint16_t>(r + kCallArgCount, argCount);
  put<std::uint16_t>(r + kCallBlobCount, blobCount);
  put<std::uint16_t>(r + kCallReserved, 0);
  put<std::int64_t>(r + kCallResult, 0);
}

inline void putArg(std::uint8_t* r, unsigned i, std::uint64_t v) { put<std::uint64_t>(r + kCallArgs + 8 * i, v); }
inline void putResult(std::uint8_t* r, std::int64_t v) { put<std::int64_t>(r + kCallResult, v); }
inline void addFlags(std::uint8_t* r, std::uint16_t f) {
  put<std::uint16_t>(r + kRecFlags, get<std::uint16_t>(r + kRecFlags) | f);
}

// Marks the record filled; a reader of the buffer sees the whole record once
// it sees the flag.
inline void completeRecord(std::uint8_t* r) {
  auto* flags = reinterpret_cast<std::uint16_t*>(r + kRecFlags);  // records are 8-byte aligned
  __atomic_store_n(flags, static_cast<std::uint16_t>(*flags | kFlagComplete), __ATOMIC_RELEASE);
}

// Bytes moved and zeroed: by the runtime's functions, but in the Windows
// build, whose runtime functions are imports, by the CPU's string moves, so
// the proxy DLL calls nothing on the cyclic path but the driver's entries.
#if defined(_WIN32) && defined(__i386__)
inline void copyBytes(void* to, const void* from, std::size_t n) {
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}
inline void zeroBytes(void* to, std::size_t n) {
  __asm__ volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(0) : "memory");
}
#else
inline void copyBytes(void* to, const void* from, std::size_t n) { std::memcpy(to, from, n); }
inline void zeroBytes(void* to, std::size_t n) { std::memset(to, 0, n); }
#endif

// Writes a blob header and its bytes at p (src null: the caller fills them);
// returns the position after its padding. The padding is zeroed.
inline std::uint8_t* putBlob(std::uint8_t* p, std::uint16_t tag, std::uint8_t index, std::uint8_t flags,
                             const void* src, std::size_t len) {
  put<std::uint16_t>(p + kBlobTag, tag);
  p[kBlobIndex] = index;
  p[kBlobFlags] = flags;
  put<std::uint32_t>(p + kBlobLength, static_cast<std::uint32_t>(len));
  if (len != 0 && src != nullptr) copyBytes(p + kBlobHeaderSize, src, len);
  const std::size_t pad = padded(len) - len;
  if (pad != 0) zeroBytes(p + kBlobHeaderSize + len, pad);
  return p + kBlobHeaderSize + padded(len);
}

// The 64-byte file header for the records in buffer: finished, with their
// counts, or (kStateRecording) the header of a capture being written, whose
// counts a reader takes from the records themselves.
void fileHeader(std::uint8_t out[kFileHeaderSize], const RecordBuffer& buffer, Deliverable deliverable,
                std::uint16_t visible, CaptureState state = kStateFinished);

// How many records start in the first `bytes` bytes of a buffer (walking
// their length words).
std::uint32_t countRecords(const std::uint8_t* data, std::size_t bytes);

}  // namespace capture
