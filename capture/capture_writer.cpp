/*
 * Implements the recording buffer's out-of-line steps and the file header. `attach` and `detach`
 * hand storage in and out, and `overflow` stops recording at the first claim that does not fit.
 * `recordedBytes` then gives the bytes below that claim, which `countRecords` walks record by
 * record. `fileHeader` writes those counts only for a finished capture.
 */
#include "capture_writer.h"

namespace capture {

void RecordBuffer::attach(std::uint8_t* storage, std::size_t bytes) {
  data_ = storage;
  // Null storage gives capacity 0, so every claim overflows and is dropped.
  capacity_ = storage == nullptr ? 0 : bytes;
}

std::uint8_t* RecordBuffer::detach() {
  stopped_.store(true, std::memory_order_relaxed);
  std::uint8_t* storage = data_;
  data_ = nullptr;
  capacity_ = 0;
  return storage;
}

// The first claim that does not fit stops recording: claims are handed out
// in increasing offsets, so every later one would not fit either, and every
// earlier one lies below this one's offset.
std::uint8_t* RecordBuffer::overflow(std::size_t offset) {
  stopped_.store(true, std::memory_order_relaxed);
  std::size_t end = end_.load(std::memory_order_relaxed);
  // Racing failures keep the lowest offset: claims failing at 96 and then 80 leave `end_` at 80.
  while (offset < end && !end_.compare_exchange_weak(end, offset, std::memory_order_relaxed)) {
  }
  return dropOne();
}

std::size_t RecordBuffer::recordedBytes() const {
  const std::size_t end = end_.load(std::memory_order_acquire);
  const std::size_t used = used_.load(std::memory_order_acquire);
  // `used_` grows past capacity with each failed claim, so both the first failure and the capacity
  // bound the result.
  const std::size_t n = end < used ? end : used;
  return n < capacity_ ? n : capacity_;
}

std::uint32_t countRecords(const std::uint8_t* data, std::size_t bytes) {
  std::uint32_t n = 0;
  for (std::size_t at = 0; bytes - at >= kRecordHeaderSize; ++n) {
    const std::uint32_t len = get<std::uint32_t>(data + at + kRecLength);
    // A zero or too-short length word ends the walk, so a record never filled stops the count;
    // since `len` never exceeds `bytes - at`, `at` stays within `bytes`.
    if (len < kRecordHeaderSize || len > bytes - at) break;
    at += len;
  }
  return n;
}

void fileHeader(std::uint8_t out[kFileHeaderSize], const RecordBuffer& buffer, Deliverable deliverable,
                std::uint16_t visible, CaptureState state) {
  std::memset(out, 0, kFileHeaderSize);
  std::memcpy(out + kHdrMagic, kMagic, sizeof kMagic);
  put<std::uint16_t>(out + kHdrVersion, kVersion);
  put<std::uint16_t>(out + kHdrHeaderSize, static_cast<std::uint16_t>(kFileHeaderSize));
  out[kHdrDeliverable] = deliverable;
  out[kHdrPointerWidth] = static_cast<std::uint8_t>(sizeof(void*));
  put<std::uint16_t>(out + kHdrVisible, visible);
  put<std::uint64_t>(out + kHdrBufferBytes, buffer.capacity());
  put<std::uint32_t>(out + kHdrState, state);
  // A recording header keeps the count, dropped and body fields zeroed by the memset above.
  if (state != kStateFinished) return;
  const std::size_t bytes = buffer.recordedBytes();
  put<std::uint32_t>(out + kHdrRecordCount, countRecords(buffer.data(), bytes));
  put<std::uint64_t>(out + kHdrDropped, buffer.dropped());
  put<std::uint64_t>(out + kHdrBodyBytes, bytes);
}

}  // namespace capture
