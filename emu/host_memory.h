// Host memory below 4 GiB that a DLL on the emulated CPU may have used, and
// its release. The engine maps a host page into the emulator when the guest
// first touches it and keeps it mapped across calls, so that the emulator's
// translated code stays valid. A page kept that way must not lose its host
// mapping unnoticed: whoever unmaps memory below 4 GiB, or takes access to it
// away, counts it here, and every engine drops the pages it mapped on demand
// before its next call (they are mapped again on the next touch, and a page
// the host no longer has stays a fault for the guest).
//
// Header only, with no emulator behind it, so that memory owners built
// without the engine (the i386 and fuzz builds) count their releases too.
#pragma once

#include <atomic>
#include <cstdint>

namespace emu {

inline std::atomic<std::uint64_t> hostMemoryReleases{0};

inline void noteHostMemoryReleased() { hostMemoryReleases.fetch_add(1, std::memory_order_relaxed); }

}  // namespace emu
