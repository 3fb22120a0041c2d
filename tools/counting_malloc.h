// A counting allocator in front of malloc, for the programs that measure
// what a call allocates (iodrv-soak, iodrv-emu-costs): while `counting` is
// set, every malloc-family call of the process is counted, those made while
// the DLL engine runs the emulator apart from the others. Linked into a
// program, counting_malloc.cpp replaces malloc, calloc, realloc, memalign,
// posix_memalign and aligned_alloc (the sanitizers' allocator would not let
// it, so their builds leave these programs out).
#pragma once

#include <atomic>

namespace counting_malloc {
extern std::atomic<bool> counting;
extern std::atomic<long> allocations;          // made outside the emulator
extern std::atomic<long> emulatorAllocations;  // made by the emulator's own code (a DLL's run)
}  // namespace counting_malloc
