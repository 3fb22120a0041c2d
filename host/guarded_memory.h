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

// Guarded buffers handed out and taken back all at once, kept for the next
// ones: a buffer of as many pages is handed out again, zeroed, instead of
// new pages mapped and protected (and unmapped after) for every call.
class GuardedPool {
 public:
  // size bytes (at least 1) against a guard page after them, all zero; valid
  // until releaseAll().
  GuardedMemory& take(std::size_t size) {
    const std::size_t pages = pagesFor(size);
    std::vector<std::unique_ptr<GuardedMemory>>& free = free_[pages];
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
    for (std::unique_ptr<GuardedMemory>& m : inUse_) free_[pagesFor(m->capacity())].push_back(std::move(m));
    inUse_.clear();
  }
  std::size_t inUse() const { return inUse_.size(); }

 private:
  static std::size_t pagesFor(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size == 0 ? 1 : (size + page - 1) / page;
  }
  std::vector<std::unique_ptr<GuardedMemory>> inUse_;
  std::map<std::size_t, std::vector<std::unique_ptr<GuardedMemory>>> free_;  // by data pages
};
