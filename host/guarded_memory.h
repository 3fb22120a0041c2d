// Host memory placed against an inaccessible page, so that a driver reading
// or writing one byte past the end (or before the start) of what the host
// handed over crashes the test instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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
    data_ = edge == GuardBefore ? first : first + dataPages * page - size;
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

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t length_ = 0;
};
