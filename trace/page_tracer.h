// Seeing every window access of an unmodified native library, as Linux's
// mmiotrace does: the watched memory is made inaccessible, each access then
// faults, the faulting instruction is decoded (Capstone: the memory operand's
// width), the memory is opened for exactly that one instruction (the trap
// flag single-steps it) and closed again, and the access goes to the
// process's record (trace::record) with its value. Linux x86_64 only. One
// tracer per process; nothing allocates in its signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus_access.h"

namespace trace {

class PageTracer {
 public:
  PageTracer();
  ~PageTracer();
  PageTracer(const PageTracer&) = delete;
  PageTracer& operator=(const PageTracer&) = delete;
  static bool available(); // built for this platform

  // Watches [begin, begin + size) (page-aligned), recorded as kind with
  // offsets from begin. The memory must be readable and writable.
  bool watch(void* begin, std::size_t size, Kind kind);
  void unwatchAll();
  // Recording on (the memory inaccessible) or off (accessible again).
  void arm();
  void disarm();
  bool armed() const { return armed_; }

  // Accesses seen (recorded or not) since the tracer was made.
  std::uint64_t seen() const;
  // Time spent in the two handlers, in nanoseconds (a lower bound of what
  // tracing costs: the kernel's signal delivery is not in it).
  std::uint64_t handlerNanos() const;

 private:
  bool armed_ = false;
};

} // namespace trace
