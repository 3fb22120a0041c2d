// Seeing every window access of an unmodified native library: the watched
// memory is made inaccessible, so each instruction that reaches it faults.
// The SIGSEGV handler decodes the instruction (Capstone), carries out its
// memory and register effects itself through a second, accessible mapping of
// the same memory, records each access (trace::record) with its real address,
// width and value, and resumes after the instruction: one fault per
// instruction, no single step, no change of protection on the way.
//
// What it emulates: MOV loads and stores of 1, 2, 4 and 8 bytes (register or
// immediate), MOVZX/MOVSX/MOVSXD, the 16-byte SSE moves, MOVD/MOVQ/MOVSS/
// MOVSD/MOVLPS/MOVHPS (and the PD forms) with an XMM register, ADD/OR/ADC/
// SBB/AND/SUB/XOR/CMP/TEST with a memory operand on either side, INC/DEC/
// NOT/NEG and XCHG on memory, and MOVS/STOS/LODS/CMPS/SCAS with or without a
// REP prefix, one record per element. A read-modify-write records the read,
// then the write. An access that reaches past either end of a watched range
// takes its other bytes from ordinary memory; it is recorded against the
// range with its own start (a negative offset when it starts before the
// range) and its full width and value.
//
// Anything else that faults on a watched range (AVX, x87, FS/GS-based or
// 32-bit addressing, a misaligned aligned move, ...) is refused: the tracer
// keeps a message naming the instruction and its address, makes every
// watched range accessible again and stays disarmed, so the instruction and
// everything after it run untraced; nothing is recorded for it.
//
// Linux x86_64 only. One tracer per process. The handler allocates nothing,
// keeps no state between faults and takes no lock, so any number of threads
// may be traced at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bus_access.h"

namespace trace {

class PageTracer {
 public:
  PageTracer();
  ~PageTracer();
  PageTracer(const PageTracer&) = delete;
  PageTracer& operator=(const PageTracer&) = delete;
  static bool available(); // built for this platform

  // Watches [begin, begin + size) (begin page-aligned; whole pages),
  // recorded as kind with offsets from begin. The memory must be one shared
  // mapping (MAP_SHARED, of a file, a memfd or anonymous), readable and
  // writable: the tracer maps it a second time to reach it while it is
  // inaccessible. False, with the reason in error(), for anything else.
  bool watch(void* begin, std::size_t size, Kind kind);
  const std::string& error() const { return error_; }
  // Only while no thread touches the watched memory.
  void unwatchAll();
  // Recording on (the memory inaccessible) or off (accessible again). After
  // a refusal arm() leaves the memory accessible.
  void arm();
  void disarm();
  bool armed() const;

  // An instruction the tracer cannot emulate met a watched range:
  // "cannot trace 'fld dword ptr [rdi]' at 0x5581c2a01234: ...".
  bool refused() const;
  std::string refusal() const;

  // Instructions traced since the tracer was made.
  std::uint64_t seen() const;

  // The floor of any page-trap tracer on this host, measured now: the
  // thread CPU time of one bare fault round trip, a 4-byte load from an
  // inaccessible page whose handler only steps over it, in nanoseconds (the
  // mean of rounds of them; 0 where the tracer is not built).
  double faultFloorNanos(int rounds);

 private:
  std::string error_;
};

} // namespace trace
