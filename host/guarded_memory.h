// Host memory placed against an inaccessible page, so that a driver reading
// or writing one byte past the end (or before the start) of what the host
// handed over crashes the test instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../emu/host_memory.h"

class GuardedMemory {
 public:
  enum Edge { GuardAfter, GuardBefore };

  // size bytes, the first or last of which touches a PROT_NONE page.
  explicit GuardedMemory(std::size_t size, Edge edge = GuardAfter) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (size + page - 1) / page + (size == 0 ? 1 : 0);
    length_ = (dataPages + 2) * page;
    // Below 4 GiB where the platform can, so the memory can be handed to a
    // 32-bit DLL on the emulated CPU as it is.
#if defined(MAP_32BIT) && defined(__x86_64__)
    const int low = MAP_32BIT;
#else
    const int low = 0;
#endif
    void* m = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | low, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<unsigned char*>(m);
    unsigned char* first = base_ + page;
    if (mprotect(first, dataPages * page, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
    first_ = first;
    end_ = first + dataPages * page;
    edge_ = edge;
    data_ = edge == GuardBefore ? first : end_ - size;
    std::memset(data_, 0, size);
  }
  // Memory a DLL on the emulated CPU may have used goes: the engines drop
  // the pages they mapped for it.
  ~GuardedMemory() {
    munmap(base_, length_);
    emu::noteHostMemoryReleased();
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  // The data pages' bytes, whatever size is handed out of them.
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - first_); }
  // The same memory handed out again as size bytes (at most capacity()) at
  // its guarded edge, as fresh memory would be: its data pages all zero (a
  // driver may have written around what it was handed, within them).
  void reuse(std::size_t size) {
    if (size > capacity()) throw std::length_error("guarded memory reused for more than it holds");
    std::memset(first_, 0, capacity());
    size_ = size;
    data_ = edge_ == GuardBefore ? first_ : end_ - size;
  }

  // The same memory handed out again as size bytes (at most capacity()) at
  // its guarded edge, its bytes as they are: for a caller that keeps them
  // zero itself (GuardedSlot).
  void place(std::size_t size) {
    if (size > capacity()) throw std::length_error("guarded memory placed for more than it holds");
    size_ = size;
    data_ = edge_ == GuardBefore ? first_ : end_ - size;
  }
  // The first of the data pages.
  unsigned char* pages() const { return first_; }

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* first_ = nullptr;  // the data pages
  unsigned char* end_ = nullptr;
  Edge edge_ = GuardAfter;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t length_ = 0;
};

// One guarded buffer handed out again and again, for calls of one kind that
// come one after another (a host's cyclic calls): each time size bytes
// against the guard page after them, all zero, as fresh memory would be.
// Only the bytes handed out before are made zero again, not the whole
// pages: the rest of the pages is zero unless a driver wrote before the
// start of what it was handed, which strayBytes() finds (and makes zero) for
// the caller to report.
class GuardedSlot {
 public:
  // size bytes (at least 1), zero, against the guard; valid until the next
  // take().
  GuardedMemory& take(std::size_t size) {
    size = size == 0 ? 1 : size;
    if (!memory_ || size > memory_->capacity()) {
      stray_ += strayBytes();  // of the memory let go
      memory_ = std::make_unique<GuardedMemory>(size);
      handedFrom_ = memory_->data();
      return *memory_;
    }
    unsigned char* const end = memory_->pages() + memory_->capacity();
    std::memset(handedFrom_, 0, static_cast<std::size_t>(end - handedFrom_));
    memory_->place(size);
    if (memory_->data() < handedFrom_) handedFrom_ = memory_->data();
    return *memory_;
  }
  // The bytes of the pages before everything handed out that are not zero
  // (a driver wrote there); they are made zero.
  std::size_t strayBytes() {
    std::size_t n = stray_;
    stray_ = 0;
    if (!memory_) return n;
    // Most often all zero: looked at a word at a time first.
    std::uint64_t any = 0;
    unsigned char* p = memory_->pages();
    for (; p + 8 <= handedFrom_; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      any |= w;
    }
    for (; p < handedFrom_; ++p) any |= *p;
    if (any == 0) return n;
    for (p = memory_->pages(); p < handedFrom_; ++p)
      if (*p != 0) {
        ++n;
        *p = 0;
      }
    return n;
  }

 private:
  std::unique_ptr<GuardedMemory> memory_;
  unsigned char* handedFrom_ = nullptr;  // the lowest byte handed out
  std::size_t stray_ = 0;                // found in memory let go, not yet told
};

// Guarded buffers handed out and taken back all at once, kept for the next
// ones: a buffer of as many pages is handed out again, zeroed, instead of
// new pages mapped and protected (and unmapped after) for every call.
class GuardedPool {
 public:
  // size bytes (at least 1) against a guard page after them, all zero; valid
  // until releaseAll().
  GuardedMemory& take(std::size_t size) {
    const std::size_t pages = pagesFor(size);
    std::vector<std::unique_ptr<GuardedMemory>>& free = freeOf(pages);
    if (free.empty()) {
      inUse_.push_back(std::make_unique<GuardedMemory>(size));
    } else {
      inUse_.push_back(std::move(free.back()));
      free.pop_back();
      inUse_.back()->reuse(size);
    }
    return *inUse_.back();
  }
  // Every buffer taken goes back to the pool.
  void releaseAll() {
    for (std::unique_ptr<GuardedMemory>& m : inUse_) freeOf(pagesFor(m->capacity())).push_back(std::move(m));
    inUse_.clear();
  }
  std::size_t inUse() const { return inUse_.size(); }

 private:
  std::size_t pagesFor(std::size_t size) const { return size == 0 ? 1 : (size + page_ - 1) / page_; }
  const std::size_t page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The buffers given back with as many data pages: a list by the count for
  // the few pages most buffers take, a map for the rest.
  static constexpr std::size_t kFewPages = 16;
  std::vector<std::unique_ptr<GuardedMemory>>& freeOf(std::size_t pages) {
    return pages < kFewPages ? few_[pages] : many_[pages];
  }
  std::vector<std::unique_ptr<GuardedMemory>> inUse_;
  std::vector<std::unique_ptr<GuardedMemory>> few_[kFewPages];
  std::map<std::size_t, std::vector<std::unique_ptr<GuardedMemory>>> many_;
};
