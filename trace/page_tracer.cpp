/*
 * Traces a driver's accesses to watched shared mappings by making their pages inaccessible and
 * emulating, inside the SIGSEGV handler, each instruction that faults on them. watch() maps each
 * range a second time with mremap, so the handler can reach the same bytes while the original
 * pages are PROT_NONE; arm() and disarm() switch that protection. onSegv decodes the instruction
 * at RIP with one of a few Capstone handles. emulate() then performs its loads, stores, flag and
 * register updates against the second view, notes every access that touches a range into the
 * bus-access record, and moves RIP past the instruction. An instruction it cannot emulate is
 * refused: the first refusal is kept as text, and the tracer disarms itself so the rest runs
 * natively.
 */
#include "page_tracer.h"

#if defined(__x86_64__) && defined(__linux__)
#define IODRV_PAGE_TRACER 1
#include <capstone/capstone.h>
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <type_traits>
#endif

#include <cstring>

namespace trace {

#if IODRV_PAGE_TRACER
namespace {

// The page size used to round ranges in watch() and to size the fault-floor probe page.
constexpr std::uintptr_t kPage = 4096;
// The number of slots in g_ranges; watch() refuses a ninth range.
constexpr int kMaxRanges = 8;
constexpr greg_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr greg_t kZeroFlag = 0x40;
constexpr greg_t kDirectionFlag = 0x400;

// begin is page-aligned and end is rounded up to a whole page by watch(); these are the addresses
// that go PROT_NONE when armed.
struct Range {
  std::uintptr_t begin, end;
  std::uint8_t* view;  // the same memory, always accessible
  Kind kind;
};
// Ranges are only ever appended: a slot is filled before g_rangeCount is released, so a handler
// that acquires the count sees only complete entries.
Range g_ranges[kMaxRanges];
std::atomic<int> g_rangeCount{0};
std::atomic<bool> g_armed{false};
// Counts the instructions emulated successfully; seen() reports it.
std::atomic<std::uint64_t> g_seen{0};
// Nonzero only during faultFloorNanos(). A fault on that page is stepped over instead of being
// decoded.
std::atomic<std::uintptr_t> g_floorPage{0};
// The SIGSEGV action that was in place before the constructor installed onSegv. Faults that are
// not on a watched range go to it, and the destructor restores it.
struct sigaction g_oldSegv;

// The first refusal: 0 none, 1 being written, 2 written.
std::atomic<int> g_refusalState{0};
// A fixed buffer, so that refuse() can build its message inside the signal handler without
// allocating; Text cuts the message off at the buffer's end.
char g_refusal[320];

// Capstone handles are not safe to share between threads (each keeps state
// it writes while decoding): a few of them, each claimed by one handler at a
// time.
constexpr int kDecoders = 8;
struct Decoder {
  csh handle;
  std::atomic<bool> busy;
};
Decoder g_decoders[kDecoders];

// Spins over the slots until exchange wins one. Slots whose handle did not open are skipped, and
// watch() refuses every range when the first handle is missing.
int claimDecoder() {
  for (;;)
    for (int i = 0; i < kDecoders; ++i)
      if (g_decoders[i].handle != 0 && !g_decoders[i].busy.exchange(true, std::memory_order_acquire)) return i;
}
// Release ordering hands the decoder state written during this decode to whichever handler claims
// the slot next.
void releaseDecoder(int i) { g_decoders[i].busy.store(false, std::memory_order_release); }

// Changes only the original pages of each range; the views stay read-write, so the handler can
// always reach the bytes.
void protectAll(int prot) {
  const int n = g_rangeCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    mprotect(reinterpret_cast<void*>(g_ranges[i].begin), g_ranges[i].end - g_ranges[i].begin, prot);
}

// Returns the index of the range holding a, or -1; a linear search over at most eight ranges.
int rangeOf(std::uintptr_t a) {
  const int n = g_rangeCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (a >= g_ranges[i].begin && a < g_ranges[i].end) return i;
  return -1;
}

// --- memory: the watched bytes through their second view, the rest directly

// Where [a, a + n) can be reached as one piece: the second view when it lies
// in one watched range, a itself when it touches none; null when it is split.
std::uint8_t* place(std::uintptr_t a, int n) {
  // Example: with a range [0x1000, 0x2000), a = 0xFFE and n = 4, last is 0x1001. rangeOf(0xFFE) is
  // -1, but the range begins inside (0xFFE, 0x1001], so the result is null and the caller falls
  // back to byte-by-byte access.
  const std::uintptr_t last = a + static_cast<std::uintptr_t>(n) - 1;
  const int r = rangeOf(a);
  if (r >= 0) return last < g_ranges[r].end ? g_ranges[r].view + (a - g_ranges[r].begin) : nullptr;
  const int count = g_rangeCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i)
    if (g_ranges[i].begin > a && g_ranges[i].begin <= last) return nullptr;
  return reinterpret_cast<std::uint8_t*>(a);
}

// A single byte is never split, so each byte resolves either to the view or to its own address.
std::uint8_t* byteAt(std::uintptr_t a) {
  const int r = rangeOf(a);
  return r >= 0 ? g_ranges[r].view + (a - g_ranges[r].begin) : reinterpret_cast<std::uint8_t*>(a);
}

struct Value {
  std::uint64_t lo = 0, hi = 0;
};

// One access of the width (a single load or store: the copies have a fixed
// size) where the bytes lie in one piece, else byte by byte.
template <int N>
void copy(void* to, const void* from) {
  std::memcpy(to, from, N);
}

// A null from place() selects case 0, which goes to the byte loop, as does any width other than 1,
// 2, 4, 8 and 16. The loop fills a zeroed 16-byte buffer, so bytes past n read as 0. Through
// byteAt, it reads the watched part of a split access through the view.
Value readMemory(std::uintptr_t a, int n) {
  Value v;
  const std::uint8_t* p = place(a, n);
  switch (p == nullptr ? 0 : n) {
    case 1:
      copy<1>(&v.lo, p);
      break;
    case 2:
      copy<2>(&v.lo, p);
      break;
    case 4:
      copy<4>(&v.lo, p);
      break;
    case 8:
      copy<8>(&v.lo, p);
      break;
    case 16:
      copy<16>(&v, p);
      break;
    default: {
      std::uint8_t b[16] = {};
      for (int i = 0; i < n; ++i) b[i] = *byteAt(a + static_cast<std::uintptr_t>(i));
      std::memcpy(&v, b, 16);
    }
  }
  return v;
}

// The write counterpart of readMemory: a split access goes byte by byte through byteAt, writing
// only n bytes.
void writeMemory(std::uintptr_t a, int n, Value v) {
  std::uint8_t* p = place(a, n);
  switch (p == nullptr ? 0 : n) {
    case 1:
      copy<1>(p, &v.lo);
      break;
    case 2:
      copy<2>(p, &v.lo);
      break;
    case 4:
      copy<4>(p, &v.lo);
      break;
    case 8:
      copy<8>(p, &v.lo);
      break;
    case 16:
      copy<16>(p, &v);
      break;
    default: {
      std::uint8_t b[16];
      std::memcpy(b, &v, 16);
      for (int i = 0; i < n; ++i) *byteAt(a + static_cast<std::uintptr_t>(i)) = b[i];
    }
  }
}

// The access goes to the record when it touches a watched range: against
// the range that holds its first watched byte, offset from that range's
// start (negative, modulo 2^32, when the access starts before it).
void note(std::uintptr_t a, int n, bool write, Value v) {
  // When more than one range overlaps the access, the one with the lowest begin wins. Example:
  // range [0x1000, 0x2000), a = 0xFFE, n = 4 gives an offset of 0xFFE - 0x1000, which wraps to
  // 0xFFFFFFFE, with a width of 32 bits.
  const std::uintptr_t end = a + static_cast<std::uintptr_t>(n);
  const int count = g_rangeCount.load(std::memory_order_acquire);
  int best = -1;
  for (int i = 0; i < count; ++i)
    if (a < g_ranges[i].end && end > g_ranges[i].begin && (best < 0 || g_ranges[i].begin < g_ranges[best].begin))
      best = i;
  // A side that touches no range, such as the ordinary-memory end of a MOVS, leaves no record.
  if (best < 0) return;
  record(BusAccess{g_ranges[best].kind, write, static_cast<std::uint8_t>(8 * n),
                   static_cast<std::uint32_t>(a - g_ranges[best].begin), v.lo, v.hi});
}

// --- registers of the interrupted thread

struct Gpr {
  x86_reg r64, r32, r16, r8;
  int greg;
};
// Capstone's names for the 64-, 32-, 16- and 8-bit forms of each general register, paired with its
// index in the signal context's gregs.
constexpr Gpr kGprs[] = {
    {X86_REG_RAX, X86_REG_EAX, X86_REG_AX, X86_REG_AL, REG_RAX},
    {X86_REG_RCX, X86_REG_ECX, X86_REG_CX, X86_REG_CL, REG_RCX},
    {X86_REG_RDX, X86_REG_EDX, X86_REG_DX, X86_REG_DL, REG_RDX},
    {X86_REG_RBX, X86_REG_EBX, X86_REG_BX, X86_REG_BL, REG_RBX},
    {X86_REG_RSP, X86_REG_ESP, X86_REG_SP, X86_REG_SPL, REG_RSP},
    {X86_REG_RBP, X86_REG_EBP, X86_REG_BP, X86_REG_BPL, REG_RBP},
    {X86_REG_RSI, X86_REG_ESI, X86_REG_SI, X86_REG_SIL, REG_RSI},
    {X86_REG_RDI, X86_REG_EDI, X86_REG_DI, X86_REG_DIL, REG_RDI},
    {X86_REG_R8, X86_REG_R8D, X86_REG_R8W, X86_REG_R8B, REG_R8},
    {X86_REG_R9, X86_REG_R9D, X86_REG_R9W, X86_REG_R9B, REG_R9},
    {X86_REG_R10, X86_REG_R10D, X86_REG_R10W, X86_REG_R10B, REG_R10},
    {X86_REG_R11, X86_REG_R11D, X86_REG_R11W, X86_REG_R11B, REG_R11},
    {X86_REG_R12, X86_REG_R12D, X86_REG_R12W, X86_REG_R12B, REG_R12},
    {X86_REG_R13, X86_REG_R13D, X86_REG_R13W, X86_REG_R13B, REG_R13},
    {X86_REG_R14, X86_REG_R14D, X86_REG_R14W, X86_REG_R14B, REG_R14},
    {X86_REG_R15, X86_REG_R15D, X86_REG_R15W, X86_REG_R15B, REG_R15},
};

// A general register or a part of one: bytes at bit shift of greg.
struct Gp {
  int greg = -1, shift = 0, bytes = 0;
};

// AH to BH are bits 8 to 15 of their register. Any register not in the table, XMM included, yields
// bytes 0, which callers treat as not a general register.
Gp gpOf(x86_reg r) {
  switch (r) {
    case X86_REG_AH:
      return {REG_RAX, 8, 1};
    case X86_REG_CH:
      return {REG_RCX, 8, 1};
    case X86_REG_DH:
      return {REG_RDX, 8, 1};
    case X86_REG_BH:
      return {REG_RBX, 8, 1};
    default:
      break;
  }
  for (const Gpr& g : kGprs) {
    if (r == g.r64) return {g.greg, 0, 8};
    if (r == g.r32) return {g.greg, 0, 4};
    if (r == g.r16) return {g.greg, 0, 2};
    if (r == g.r8) return {g.greg, 0, 1};
  }
  return {};
}

// Returns the low 8 * bytes bits set: mask(2) is 0xFFFF. Eight or more bytes gives all ones
// without a 64-bit shift.
std::uint64_t mask(int bytes) { return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1; }

// Example: AH with RAX holding 0x1234 gives (0x1234 >> 8) & 0xFF = 0x12.
std::uint64_t getGp(const ucontext_t* uc, Gp g) {
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[g.greg]) >> g.shift & mask(g.bytes);
}

// As the processor writes a register: a 32-bit write clears the upper half,
// 8- and 16-bit writes keep the rest.
void setGp(ucontext_t* uc, Gp g, std::uint64_t v) {
  // Example: writing 0x7F to AL of 0x1234 gives 0x127F, and a write to EAX clears bits 32 to 63.
  auto r = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[g.greg]);
  if (g.bytes == 8)
    r = v;
  else if (g.bytes == 4)
    r = v & 0xFFFFFFFFu;
  else
    r = (r & ~(mask(g.bytes) << g.shift)) | (v & mask(g.bytes)) << g.shift;
  uc->uc_mcontext.gregs[g.greg] = static_cast<greg_t>(r);
}

// Returns 0 to 15 for XMM0 to XMM15, and -1 for every other register.
int xmmOf(x86_reg r) { return r >= X86_REG_XMM0 && r <= X86_REG_XMM15 ? r - X86_REG_XMM0 : -1; }

Value getXmm(const ucontext_t* uc, int i) {
  Value v;
  // fpregs can be null; emulate() refuses XMM operands before reaching here in that case.
  std::memcpy(&v, uc->uc_mcontext.fpregs->_xmm[i].element, 16);
  return v;
}

// The XMM registers come back from the signal frame; with the XSAVE layout
// only the components marked in use there, so the SSE state is marked.
void setXmm(ucontext_t* uc, int i, Value v) {
  // The new value goes into the frame's _xmm area whether or not the XSAVE marker is present; only
  // with the marker is the in-use word updated as well.
  auto* fp = reinterpret_cast<std::uint8_t*>(uc->uc_mcontext.fpregs);
  std::memcpy(uc->uc_mcontext.fpregs->_xmm[i].element, &v, 16);
  std::uint32_t magic;
  std::memcpy(&magic, fp + 464, 4);
  if (magic != 0x46505853u) return;  // the frame's XSAVE marker
  std::uint64_t inUse;
  std::memcpy(&inUse, fp + 512, 8);
  inUse |= 2;
  std::memcpy(fp + 512, &inUse, 8);
}

// --- arithmetic, run natively for the result and the flags

enum class Alu { Add, Or, Adc, Sbb, And, Sub, Xor, Cmp, Test, Inc, Dec, Not, Neg };

// The stack pointer moves below the red zone before the flags are pushed.
#define IODRV_ALU(text)                                                 \
  asm volatile("lea -128(%%rsp), %%rsp\n\tpushq %[f]\n\tpopfq\n\t" text \
               "\n\tpushfq\n\tpopq %[f]\n\tlea 128(%%rsp), %%rsp"       \
               : [a] "+r"(a), [f] "+r"(flags)                           \
               : [b] "r"(b)                                             \
               : "cc")

template <typename T>
T aluAs(Alu op, T a, T b, std::uint64_t& flags) {
  switch (op) {
    case Alu::Add:
      IODRV_ALU("add %[b], %[a]");
      break;
    case Alu::Or:
      IODRV_ALU("or %[b], %[a]");
      break;
    case Alu::Adc:
      IODRV_ALU("adc %[b], %[a]");
      break;
    case Alu::Sbb:
      IODRV_ALU("sbb %[b], %[a]");
      break;
    case Alu::And:
      IODRV_ALU("and %[b], %[a]");
      break;
    case Alu::Sub:
      IODRV_ALU("sub %[b], %[a]");
      break;
    case Alu::Xor:
      IODRV_ALU("xor %[b], %[a]");
      break;
    case Alu::Cmp:
      IODRV_ALU("cmp %[b], %[a]");
      break;
    case Alu::Test:
      IODRV_ALU("test %[b], %[a]");
      break;
    case Alu::Inc:
      IODRV_ALU("inc %[a]");
      break;
    case Alu::Dec:
      IODRV_ALU("dec %[a]");
      break;
    case Alu::Not:
      IODRV_ALU("not %[a]");
      break;
    case Alu::Neg:
      IODRV_ALU("neg %[a]");
      break;
  }
  return a;
}
#undef IODRV_ALU

// a op b at the width, with the thread's flags in efl before and after.
std::uint64_t alu(Alu op, int bytes, std::uint64_t a, std::uint64_t b, greg_t& efl) {
  // Only the arithmetic flags pass in and out. Bit 1 of RFLAGS always reads as 1, so it is set
  // before popfq. Every other bit of efl, the direction flag included, is kept as it was.
  std::uint64_t flags = static_cast<std::uint64_t>(efl & kArithmeticFlags) | 0x2;
  std::uint64_t r = 0;
  // Callers pass only 1, 2, 4 or 8, and 8 takes the default.
  switch (bytes) {
    case 1:
      r = aluAs<std::uint8_t>(op, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), flags);
      break;
    case 2:
      r = aluAs<std::uint16_t>(op, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), flags);
      break;
    case 4:
      r = aluAs<std::uint32_t>(op, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), flags);
      break;
    default:
      r = aluAs<std::uint64_t>(op, a, b, flags);
      break;
  }
  efl = (efl & ~kArithmeticFlags) | (static_cast<greg_t>(flags) & kArithmeticFlags);
  return r;
}

// A read-modify-write of memory: atomic where the access lies in one piece
// and is aligned to its width (so a LOCK prefix holds), read then write.
template <typename F>
bool modify(std::uintptr_t a, int n, bool locked, F compute, Value& before, Value& after) {
  std::uint8_t* p = place(a, n);
  // Example: n = 4 at an address ending in 0x2 is not atomic. Unlocked, it is read, computed and
  // written in separate steps; locked, it is refused.
  const bool atomic = p != nullptr && n <= 8 && a % static_cast<std::uintptr_t>(n) == 0;
  if (!atomic) {
    if (locked) return false;
    before = readMemory(a, n);
    after.lo = compute(before.lo);
    writeMemory(a, n, after);
    return true;
  }
  // compute can run several times when the compare-exchange loses a race, so its result must
  // depend only on its argument. The ALU lambda resets end from start on each attempt for this
  // reason.
  auto loop = [&](auto* cell) {
    using T = std::remove_pointer_t<decltype(cell)>;
    T old = __atomic_load_n(cell, __ATOMIC_SEQ_CST);
    T next;
    do next = static_cast<T>(compute(old));
    while (!__atomic_compare_exchange_n(cell, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    before.lo = old;
    after.lo = next;
  };
  switch (n) {
    case 1:
      loop(reinterpret_cast<std::uint8_t*>(p));
      break;
    case 2:
      loop(reinterpret_cast<std::uint16_t*>(p));
      break;
    case 4:
      loop(reinterpret_cast<std::uint32_t*>(p));
      break;
    default:
      loop(reinterpret_cast<std::uint64_t*>(p));
      break;
  }
  return true;
}

// --- decoding

struct Prefixes {
  bool opsize = false, addrsize = false, lock = false, fsgs = false;
  std::uint8_t rep = 0;  // 0xF2 or 0xF3, the last one given
  std::uint8_t rex = 0;
  std::uint8_t opcode = 0;  // the first byte after the prefixes
};

// Read from the bytes: Capstone loses an operand-size prefix that comes
// before a REP prefix on a string instruction (66 F3 A5 is REP MOVSW).
Prefixes prefixesOf(const std::uint8_t* code, int size) {
  // Scans up to the first byte that is not a prefix and records it as opcode. Example: 66 F3 A5
  // gives opsize, rep 0xF3 and opcode 0xA5.
  Prefixes p;
  for (int i = 0; i < size; ++i) {
    const std::uint8_t b = code[i];
    if (b == 0x66)
      p.opsize = true;
    else if (b == 0x67)
      p.addrsize = true;
    else if (b == 0xF0)
      p.lock = true;
    else if (b == 0xF2 || b == 0xF3)
      p.rep = b;
    else if (b == 0x64 || b == 0x65)
      p.fsgs = true;
    else if (b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26)
      continue;  // no effect in 64-bit mode
    else if ((b & 0xF0) == 0x40)
      p.rex = b;  // only valid right before the opcode
    else {
      p.opcode = b;
      break;
    }
    // A REX byte counts only when it comes directly before the opcode, so any later prefix clears
    // it.
    if ((b & 0xF0) != 0x40) p.rex = 0;
  }
  return p;
}

// The decoded instruction, its x86 operand details, the raw prefixes and the faulting RIP, passed
// together to the emulators.
struct Insn {
  const cs_insn& in;
  const cs_x86& x;
  Prefixes px;
  std::uintptr_t rip;
};

// The address is disp, plus the address after the instruction for RIP-relative operands, plus the
// base, plus index times scale. FS or GS segments and base or index registers narrower than 8
// bytes give false, and emulate() then refuses the instruction.
bool addressOf(const ucontext_t* uc, const Insn& d, const cs_x86_op& op, std::uintptr_t& ea) {
  if (op.mem.segment != X86_REG_INVALID && (op.mem.segment == X86_REG_FS || op.mem.segment == X86_REG_GS)) return false;
  std::uint64_t a = static_cast<std::uint64_t>(op.mem.disp);
  if (op.mem.base == X86_REG_RIP) {
    a += d.rip + d.in.size;
  } else if (op.mem.base != X86_REG_INVALID) {
    const Gp b = gpOf(op.mem.base);
    if (b.bytes != 8) return false;
    a += getGp(uc, b);
  }
  if (op.mem.index != X86_REG_INVALID) {
    const Gp i = gpOf(op.mem.index);
    if (i.bytes != 8) return false;
    a += getGp(uc, i) * static_cast<std::uint64_t>(op.mem.scale);
  }
  ea = a;
  return true;
}

// --- the instructions

bool isString(std::uint8_t opcode) { return opcode >= 0xA4 && opcode <= 0xAF && opcode != 0xA8 && opcode != 0xA9; }

const char* emulateString(ucontext_t* uc, const Insn& d, std::uintptr_t fault) {
  // The low opcode bit selects byte or wider width: A5 alone is 4 bytes, with 66 it is 2, and with
  // REX.W it is 8. The even opcode names the operation.
  const std::uint8_t op = d.px.opcode & 0xFE;
  const int n = (d.px.opcode & 1) == 0 ? 1 : (d.px.rex & 8) != 0 ? 8 : d.px.opsize ? 2 : 4;
  if (d.px.addrsize) return "32-bit addressing";
  if (d.px.fsgs) return "an FS or GS segment";
  if (d.px.lock) return "a LOCK prefix";
  greg_t& efl = uc->uc_mcontext.gregs[REG_EFL];
  auto rsi = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSI]);
  auto rdi = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RDI]);
  auto rcx = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RCX]);
  const bool reads = op == 0xA4 || op == 0xA6 || op == 0xAC;  // at RSI
  const bool atDi = op == 0xA4 || op == 0xA6 || op == 0xAA || op == 0xAE;
  // The difference is unsigned, so this is true only for a fault in [a, a + n); a fault below a
  // wraps to a huge value.
  const auto within = [&](std::uint64_t a) { return fault - a < static_cast<std::uintptr_t>(n); };
  if (!(reads && within(rsi)) && !(atDi && within(rdi))) return "the fault is not at its string operand";
  // With the direction flag set, the pointers move down by n through the wrap of 0 - n.
  const std::uint64_t step =
      (efl & kDirectionFlag) != 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const Gp acc{REG_RAX, 0, n};
  const bool rep = d.px.rep != 0;
  // Without REP the body runs once. With REP and RCX at 0 it does not run at all, and the
  // registers are written back unchanged.
  while (!rep || rcx != 0) {
    switch (op) {
      case 0xA4: {  // MOVS
        const Value v = readMemory(rsi, n);
        note(rsi, n, false, v);
        writeMemory(rdi, n, v);
        note(rdi, n, true, v);
        rsi += step;
        rdi += step;
        break;
      }
      case 0xAA: {  // STOS
        const Value v{getGp(uc, acc), 0};
        writeMemory(rdi, n, v);
        note(rdi, n, true, v);
        rdi += step;
        break;
      }
      case 0xAC: {  // LODS
        const Value v = readMemory(rsi, n);
        note(rsi, n, false, v);
        setGp(uc, acc, v.lo);
        rsi += step;
        break;
      }
      case 0xA6: {  // CMPS: [RSI] - [RDI]
        const Value a = readMemory(rsi, n);
        note(rsi, n, false, a);
        const Value b = readMemory(rdi, n);
        note(rdi, n, false, b);
        alu(Alu::Cmp, n, a.lo, b.lo, efl);
        rsi += step;
        rdi += step;
        break;
      }
      default: {  // SCAS: the accumulator - [RDI]
        const Value b = readMemory(rdi, n);
        note(rdi, n, false, b);
        alu(Alu::Cmp, n, getGp(uc, acc), b.lo, efl);
        rdi += step;
        break;
      }
    }
    if (!rep) break;
    --rcx;
    // CMPS and SCAS also stop on the zero flag: F3 (REPE) ends on a mismatch, and F2 (REPNE) ends
    // on a match.
    if (op == 0xA6 || op == 0xAE) {
      const bool zero = (efl & kZeroFlag) != 0;
      if (d.px.rep == 0xF3 ? !zero : zero) break;
    }
  }
  // The whole repeat runs within one fault, so RSI, RDI and RCX are stored once at the end, and
  // onSegv then skips the instruction.
  uc->uc_mcontext.gregs[REG_RSI] = static_cast<greg_t>(rsi);
  uc->uc_mcontext.gregs[REG_RDI] = static_cast<greg_t>(rdi);
  uc->uc_mcontext.gregs[REG_RCX] = static_cast<greg_t>(rcx);
  return nullptr;
}

// These moves fault on the processor when not 16-byte aligned, and emulate() refuses them in that
// case.
bool alignedOnly(unsigned id) {
  return id == X86_INS_MOVDQA || id == X86_INS_MOVAPS || id == X86_INS_MOVAPD || id == X86_INS_MOVNTDQ ||
         id == X86_INS_MOVNTDQA || id == X86_INS_MOVNTPS || id == X86_INS_MOVNTPD;
}

bool aluOf(unsigned id, Alu& op) {
  switch (id) {
    case X86_INS_ADD:
      op = Alu::Add;
      return true;
    case X86_INS_OR:
      op = Alu::Or;
      return true;
    case X86_INS_ADC:
      op = Alu::Adc;
      return true;
    case X86_INS_SBB:
      op = Alu::Sbb;
      return true;
    case X86_INS_AND:
      op = Alu::And;
      return true;
    case X86_INS_SUB:
      op = Alu::Sub;
      return true;
    case X86_INS_XOR:
      op = Alu::Xor;
      return true;
    case X86_INS_CMP:
      op = Alu::Cmp;
      return true;
    case X86_INS_TEST:
      op = Alu::Test;
      return true;
    case X86_INS_INC:
      op = Alu::Inc;
      return true;
    case X86_INS_DEC:
      op = Alu::Dec;
      return true;
    case X86_INS_NOT:
      op = Alu::Not;
      return true;
    case X86_INS_NEG:
      op = Alu::Neg;
      return true;
    default:
      return false;
  }
}

// The instruction's effects; null when done, else why it is refused.
const char* emulate(ucontext_t* uc, const Insn& d, std::uintptr_t fault) {
  // prefixesOf takes these leading bytes as the opcode, so VEX and EVEX forms are caught here
  // before anything else.
  if (d.px.opcode == 0xC4 || d.px.opcode == 0xC5 || d.px.opcode == 0x62) return "a VEX or EVEX encoded instruction";
  if (isString(d.px.opcode)) return emulateString(uc, d, fault);
  if (d.px.addrsize) return "32-bit addressing";
  if (d.px.fsgs) return "an FS or GS segment";
  int m = -1;
  // Only one memory operand is handled. Its index m gives the direction: 0 means memory is the
  // destination, and 1 means it is the source.
  for (int i = 0; i < d.x.op_count; ++i)
    if (d.x.operands[i].type == X86_OP_MEM) {
      if (m >= 0) return "two memory operands";
      m = i;
    }
  if (m < 0) return "no memory operand";
  const cs_x86_op& mem = d.x.operands[m];
  std::uintptr_t ea = 0;
  if (!addressOf(uc, d, mem, ea)) return "its addressing";
  const int n = mem.size;
  if (n != 1 && n != 2 && n != 4 && n != 8 && n != 16) return "its operand width";
  // The decoded address must cover the fault; the unsigned difference also rejects an ea above the
  // fault.
  if (fault - ea >= static_cast<std::uintptr_t>(n)) return "the fault is not at its memory operand";
  const unsigned id = d.in.id;
  // o is null unless the instruction has exactly two operands, and forms that need it then break
  // to the refusal.
  const int other = d.x.op_count == 2 ? 1 - m : -1;
  const cs_x86_op* o = other >= 0 ? &d.x.operands[other] : nullptr;
  const Gp reg = o != nullptr && o->type == X86_OP_REG ? gpOf(o->reg) : Gp{};
  const int xmm = o != nullptr && o->type == X86_OP_REG ? xmmOf(o->reg) : -1;
  greg_t& efl = uc->uc_mcontext.gregs[REG_EFL];
  if (xmm >= 0 && uc->uc_mcontext.fpregs == nullptr) return "no XMM registers in the signal frame";
  // LOCK passes this check only for XCHG, or for an instruction whose memory operand is the
  // destination and that is neither CMP nor TEST.
  if (d.px.lock && id != X86_INS_XCHG && !(m == 0 && id != X86_INS_CMP && id != X86_INS_TEST)) return "a LOCK prefix";

  switch (id) {
    case X86_INS_MOV:
      // Handles register and immediate forms up to 8 bytes; a register of another width breaks to
      // the refusal.
      if (o == nullptr || n > 8) break;
      if (m == 1) {
        if (reg.bytes != n) break;
        const Value v = readMemory(ea, n);
        note(ea, n, false, v);
        setGp(uc, reg, v.lo);
        return nullptr;
      }
      if (o->type == X86_OP_IMM || reg.bytes == n) {
        // The immediate is masked to the width; with 8 bytes, mask(8) keeps every bit of a
        // sign-extended immediate.
        const Value v{(o->type == X86_OP_IMM ? static_cast<std::uint64_t>(o->imm) : getGp(uc, reg)) & mask(n), 0};
        writeMemory(ea, n, v);
        note(ea, n, true, v);
        return nullptr;
      }
      break;
    case X86_INS_MOVZX:
    case X86_INS_MOVSX:
    case X86_INS_MOVSXD: {
      // Example: MOVSX of the byte 0x80 into a 4-byte register sees bit 7 set, so x becomes all
      // ones above bit 7; masking gives 0xFFFFFF80, and setGp clears bits 32 to 63.
      if (m != 1 || n > 4 || reg.bytes < n) break;
      const Value v = readMemory(ea, n);
      note(ea, n, false, v);
      std::uint64_t x = v.lo;
      if (id != X86_INS_MOVZX && (x >> (8 * n - 1) & 1) != 0) x |= ~mask(n);
      setGp(uc, reg, x & mask(reg.bytes));
      return nullptr;
    }
    case X86_INS_MOVDQU:
    case X86_INS_MOVDQA:
    case X86_INS_MOVUPS:
    case X86_INS_MOVAPS:
    case X86_INS_MOVUPD:
    case X86_INS_MOVAPD:
    case X86_INS_LDDQU:
    case X86_INS_MOVNTDQA:
    case X86_INS_MOVNTDQ:
    case X86_INS_MOVNTPS:
    case X86_INS_MOVNTPD:
      if (n != 16 || xmm < 0) break;
      if (alignedOnly(id) && ea % 16 != 0) return "a misaligned access of an aligned move (the processor faults)";
      if (m == 1) {
        const Value v = readMemory(ea, n);
        note(ea, n, false, v);
        setXmm(uc, xmm, v);
      } else {
        const Value v = getXmm(uc, xmm);
        writeMemory(ea, n, v);
        note(ea, n, true, v);
      }
      return nullptr;
    case X86_INS_MOVD:
    case X86_INS_MOVQ:
    case X86_INS_MOVSS:
    case X86_INS_MOVSD:
    case X86_INS_MOVLPS:
    case X86_INS_MOVLPD:
    case X86_INS_MOVHPS:
    case X86_INS_MOVHPD: {
      if (xmm < 0 || n > 8) break;
      const bool high = id == X86_INS_MOVHPS || id == X86_INS_MOVHPD;
      // MOVHPS and MOVHPD load the high quadword and MOVLPS and MOVLPD the low one, keeping the
      // other half. MOVD, MOVQ, MOVSS and MOVSD loads start from zero.
      const bool keep = high || id == X86_INS_MOVLPS || id == X86_INS_MOVLPD;  // the other half stays
      if (m == 1) {
        const Value v = readMemory(ea, n);
        note(ea, n, false, v);
        Value x = keep ? getXmm(uc, xmm) : Value{};
        (high ? x.hi : x.lo) = v.lo;
        setXmm(uc, xmm, x);
      } else {
        const Value x = getXmm(uc, xmm);
        const Value v{(high ? x.hi : x.lo) & mask(n), 0};
        writeMemory(ea, n, v);
        note(ea, n, true, v);
      }
      return nullptr;
    }
    case X86_INS_XCHG: {
      // modify() is asked for an atomic swap; a split or misaligned operand makes it return false,
      // and the instruction is refused.
      if (n > 8 || reg.bytes != n) break;
      const std::uint64_t mine = getGp(uc, reg);
      Value before, after;
      if (!modify(
              ea, n, true, [&](std::uint64_t) { return mine; }, before, after))
        return "a locked access across a range's edge";
      note(ea, n, false, before);
      note(ea, n, true, after);
      setGp(uc, reg, before.lo);
      return nullptr;
    }
    default: {
      Alu op;
      if (!aluOf(id, op) || n > 8) break;
      const bool unary = op == Alu::Inc || op == Alu::Dec || op == Alu::Not || op == Alu::Neg;
      // INC, DEC, NOT and NEG take no second operand, and the others require one.
      if (unary != (o == nullptr)) break;
      std::uint64_t b = 0;
      if (!unary) {
        if (o->type == X86_OP_IMM)
          b = static_cast<std::uint64_t>(o->imm) & mask(n);
        else if (reg.bytes == n)
          b = getGp(uc, reg);
        else
          break;
      }
      const bool writes = op != Alu::Cmp && op != Alu::Test;
      // When the register is the destination, memory is only read, and the result goes to the
      // register unless the operation is CMP or TEST.
      if (m == 1) {  // the register is the destination
        if (reg.bytes != n) break;
        const Value v = readMemory(ea, n);
        note(ea, n, false, v);
        const std::uint64_t r = alu(op, n, getGp(uc, reg), v.lo, efl);
        if (writes) setGp(uc, reg, r);
        return nullptr;
      }
      if (!writes) {
        const Value v = readMemory(ea, n);
        note(ea, n, false, v);
        alu(op, n, v.lo, b, efl);
        return nullptr;
      }
      // start holds the flags from before the operation, so every compare-exchange retry computes
      // from the same carry-in; only the winning attempt's flags land in efl.
      const greg_t start = efl;
      greg_t end = efl;
      Value before, after;
      if (!modify(
              ea, n, d.px.lock,
              [&](std::uint64_t v) {
                end = start;
                return alu(op, n, v, b, end);
              },
              before, after))
        return "a locked access across a range's edge";
      efl = end;
      note(ea, n, false, before);
      note(ea, n, true, after);
      return nullptr;
    }
  }
  return "not an instruction the tracer emulates";
}

// --- the refusal message, built without allocating

struct Text {
  // Appends into a fixed buffer without allocating and always leaves it null-terminated; text that
  // does not fit is dropped.
  char* p;
  char* end;
  void add(const char* s) {
    while (*s != '\0' && p + 1 < end) *p++ = *s++;
    *p = '\0';
  }
  // Leading zero digits are skipped, but at least one digit prints: 0 gives 0x0, and 0x1A gives
  // 0x1a.
  void hex(std::uint64_t v) {
    char b[19] = "0x";
    int n = 2;
    for (int shift = 60; shift >= 0; shift -= 4)
      if (n > 2 || (v >> shift & 0xF) != 0 || shift == 0) b[n++] = "0123456789abcdef"[v >> shift & 0xF];
    b[n] = '\0';
    add(b);
  }
};

// Only the first refusal's text is kept: the compare-exchange from 0 to 1 lets one handler write
// it, and storing 2 publishes it to refusal(). Every refusal disarms and makes all ranges
// accessible, so the faulting instruction, with RIP unchanged, reruns natively on return.
void refuse(const cs_insn* in, std::uintptr_t rip, const char* why) {
  int none = 0;
  if (g_refusalState.compare_exchange_strong(none, 1)) {
    Text t{g_refusal, g_refusal + sizeof g_refusal};
    t.add("cannot trace '");
    if (in != nullptr) {
      t.add(in->mnemonic);
      if (in->op_str[0] != '\0') t.add(" ");
      t.add(in->op_str);
    } else {
      t.add("(undecodable)");
    }
    t.add("' at ");
    t.hex(rip);
    t.add(": ");
    t.add(why);
    t.add("; the tracer disarmed itself, the rest ran untraced");
    g_refusalState.store(2, std::memory_order_release);
  }
  g_armed.store(false);
  protectAll(PROT_READ | PROT_WRITE);
}

// Not ours: to the handler that was there before.
void handOn(int sig, siginfo_t* si, void* context) {
  // An SA_SIGINFO handler gets all three arguments, and a plain handler gets only the signal
  // number.
  if ((g_oldSegv.sa_flags & SA_SIGINFO) != 0 && g_oldSegv.sa_sigaction != nullptr) {
    g_oldSegv.sa_sigaction(sig, si, context);
  } else if (g_oldSegv.sa_handler != SIG_DFL && g_oldSegv.sa_handler != SIG_IGN) {
    g_oldSegv.sa_handler(sig);
  } else {
    // The default action: the fault recurs with no handler and ends the process.
    signal(sig, SIG_DFL);
  }
}

void onSegv(int sig, siginfo_t* si, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const auto fault = reinterpret_cast<std::uintptr_t>(si->si_addr);
  const std::uintptr_t floorPage = g_floorPage.load(std::memory_order_relaxed);
  // The unsigned difference limits the match to the one probe page; the load there is two bytes
  // long.
  if (floorPage != 0 && fault - floorPage < kPage) {  // the floor's load: step over it
    uc->uc_mcontext.gregs[REG_RIP] += 2;
    return;
  }
  // Only protection faults inside a watched range belong here; unmapped addresses and faults
  // elsewhere go to the previous handler.
  if (si->si_code != SEGV_ACCERR || rangeOf(fault) < 0) {
    handOn(sig, si, context);
    return;
  }
  // Disarmed since the fault: the instruction runs again on accessible memory.
  if (!g_armed.load()) return;
  // errno belongs to the interrupted code, and mprotect in refuse() can change it, so it is
  // restored on the way out.
  const int saved = errno;
  const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto* code = reinterpret_cast<const std::uint8_t*>(rip);
  cs_detail detail;
  cs_insn in;
  std::memset(&in, 0, sizeof in);
  in.detail = &detail;
  const std::uint8_t* p = code;
  // 15 bytes is the longest x86 instruction, so one decode covers whatever starts at RIP.
  std::size_t size = 15;
  std::uint64_t address = rip;
  // in and detail are stack locals, so the handle is held only for the decode itself and can be
  // released right after.
  const int dec = claimDecoder();
  const bool decoded = cs_disasm_iter(g_decoders[dec].handle, &p, &size, &address, &in);
  releaseDecoder(dec);
  if (!decoded) {
    refuse(nullptr, rip, "not decoded");
  } else {
    const Insn d{in, detail.x86, prefixesOf(code, in.size), rip};
    const char* why = emulate(uc, d, fault);
    if (why != nullptr) {
      refuse(&in, rip, why);
    } else {
      // On success the instruction's effects are already in memory and in the context, so RIP
      // moves past it and the count grows.
      uc->uc_mcontext.gregs[REG_RIP] += in.size;
      g_seen.fetch_add(1, std::memory_order_relaxed);
    }
  }
  errno = saved;
}

// Thread CPU time, so the probe measures this thread's work and not time spent preempted.
std::uint64_t threadNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

bool PageTracer::available() { return true; }

PageTracer::PageTracer() {
  g_seen = 0;
  g_rangeCount = 0;
  g_armed = false;
  g_refusalState = 0;
  g_refusal[0] = '\0';
  // Each handle decodes once here: Capstone allocates its tables on first use.
  static const std::uint8_t kWarm[] = {0x66, 0x0F, 0x6F, 0x07, 0x48, 0x8B, 0x07, 0xF3, 0xA5};
  for (Decoder& dc : g_decoders) {
    dc.handle = 0;
    dc.busy = false;
    // A handle that fails to open stays 0: claimDecoder skips it, and watch() requires the first
    // handle.
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &dc.handle) != CS_ERR_OK) {
      dc.handle = 0;
      continue;
    }
    // Detail mode supplies the operand lists that emulate() reads.
    cs_option(dc.handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* warm = nullptr;
    const std::size_t n = cs_disasm(dc.handle, kWarm, sizeof kWarm, 0x1000, 0, &warm);
    if (n != 0) cs_free(warm, n);
  }
  struct sigaction sa {};
  // SIGSEGV stays unblocked while onSegv runs, so a nested fault is delivered to it again rather
  // than held.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = onSegv;
  sigaction(SIGSEGV, &sa, &g_oldSegv);
}

// Disarms and unmaps the views before the old handler returns, so no page is left PROT_NONE
// without onSegv.
PageTracer::~PageTracer() {
  unwatchAll();
  sigaction(SIGSEGV, &g_oldSegv, nullptr);
  for (Decoder& dc : g_decoders)
    if (dc.handle != 0) cs_close(&dc.handle);
}

bool PageTracer::watch(void* begin, std::size_t size, Kind kind) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  // Rounds up to whole pages: 5000 bytes watches 8192.
  const std::size_t bytes = (size + kPage - 1) & ~(kPage - 1);
  if (g_rangeCount == kMaxRanges) {
    error_ = "no more than 8 ranges can be watched";
    return false;
  }
  if (b % kPage != 0 || bytes == 0) {
    error_ = "the range must start on a page and be one page or more";
    return false;
  }
  if (g_decoders[0].handle == 0) {
    error_ = "the instruction decoder did not open";
    return false;
  }
  // The second view: the same pages mapped again (shared mappings only).
  void* view = mremap(begin, 0, bytes, MREMAP_MAYMOVE);
  if (view == MAP_FAILED) {
    error_ = std::string("cannot map the range a second time (") + std::strerror(errno) +
             "): only a shared mapping (MAP_SHARED) of one piece can be watched";
    return false;
  }
  if (mprotect(view, bytes, PROT_READ | PROT_WRITE) != 0) {
    error_ = std::string("the range's second view is not writable (") + std::strerror(errno) + ")";
    munmap(view, bytes);
    return false;
  }
  // The slot is written before the count is published, so a handler never sees a half-filled
  // entry.
  const int i = g_rangeCount.load();
  g_ranges[i] = Range{b, b + bytes, static_cast<std::uint8_t*>(view), kind};
  g_rangeCount.store(i + 1, std::memory_order_release);
  // A range added while armed is protected at once; otherwise the next arm() protects it.
  if (g_armed) mprotect(begin, bytes, PROT_NONE);
  error_.clear();
  return true;
}

void PageTracer::unwatchAll() {
  disarm();
  // Disarming first means no range is PROT_NONE when its view goes away, and the count drops to 0
  // before any unmapping.
  const int n = g_rangeCount.exchange(0);
  for (int i = 0; i < n; ++i) munmap(g_ranges[i].view, g_ranges[i].end - g_ranges[i].begin);
}

void PageTracer::arm() {
  // After a refusal, arm() does nothing, until a new PageTracer resets the state.
  if (g_refusalState.load() != 0) return;
  g_armed = true;
  protectAll(PROT_NONE);
}

void PageTracer::disarm() {
  g_armed = false;
  protectAll(PROT_READ | PROT_WRITE);
}

bool PageTracer::armed() const { return g_armed; }
bool PageTracer::refused() const { return g_refusalState.load() != 0; }
std::string PageTracer::refusal() const {
  // State 1 means a handler is still writing, so the text is returned only once the state reaches
  // 2.
  return g_refusalState.load(std::memory_order_acquire) == 2 ? std::string(g_refusal) : std::string();
}
std::uint64_t PageTracer::seen() const { return g_seen; }

// Measures the bare cost of a fault through onSegv, with no decoding: each round loads from a
// PROT_NONE private page, the handler steps over the load, and the mean thread CPU time per round
// is returned. Returns 0 for no rounds or when the page cannot be mapped.
double PageTracer::faultFloorNanos(int rounds) {
  if (rounds <= 0) return 0;
  void* page = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 0;
  g_floorPage = reinterpret_cast<std::uintptr_t>(page);
  const std::uint64_t t0 = threadNanos();
  for (int i = 0; i < rounds; ++i) {
    unsigned v;
    // mov eax, [rdi]: two bytes, the handler adds 2 to RIP.
    asm volatile(".byte 0x8b, 0x07" : "=a"(v) : "D"(page) : "memory");
    (void)v;
  }
  const std::uint64_t t1 = threadNanos();
  g_floorPage = 0;
  munmap(page, kPage);
  return static_cast<double>(t1 - t0) / rounds;
}

#else

// Off Linux x86_64 nothing is ever watched, so every query reports nothing seen, nothing refused
// and a floor of 0.
bool PageTracer::available() { return false; }
PageTracer::PageTracer() {}
PageTracer::~PageTracer() {}
bool PageTracer::watch(void*, std::size_t, Kind) {
  error_ = "the page tracer is built for Linux x86_64 only";
  return false;
}
void PageTracer::unwatchAll() {}
void PageTracer::arm() {}
void PageTracer::disarm() {}
bool PageTracer::armed() const { return false; }
bool PageTracer::refused() const { return false; }
std::string PageTracer::refusal() const { return std::string(); }
std::uint64_t PageTracer::seen() const { return 0; }
double PageTracer::faultFloorNanos(int) { return 0; }

#endif

}  // namespace trace
