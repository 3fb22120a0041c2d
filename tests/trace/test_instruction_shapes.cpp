// The page tracer against instructions of every shape compiled code meets at
// a hardware window: each runs once on ordinary memory and once on watched
// memory, and must leave the same registers, flags and memory both times and
// record exactly the accesses listed, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trace/page_tracer.h"

#if defined(__x86_64__)
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Four pages: ordinary, window A (watched, "isa"), ordinary, window B
// (watched, "pci"). Byte i holds i plus 0x40 per page, so every byte names
// its place: A + 0x10 holds 0x50, A - 1 holds 0xFF, A + 0x1000 holds 0x80.
constexpr std::size_t kPage = 4096, kBytes = 4 * kPage;
// A and B are byte offsets of the second and fourth page. Records give addresses relative to the
// start of the window they fall in, so rdi = A + 0x10 is recorded as 0x0010 and rdi = A - 2 as
// -0x0002.
constexpr std::int64_t A = 0x1000, B = 0x3000;

// Each byte gets its index plus 0x40 times its page number, and the cast keeps the low byte.
// Worked: i = 0x1010 is in page 1 and holds 0x50; i = 0xFFF in page 0 holds 0xFF; i = 0x1FFF gives
// 0x1FFF + 0x40, whose low byte is 0x3F.
void fill(std::uint8_t* p) {
  for (std::size_t i = 0; i < kBytes; ++i) p[i] = static_cast<std::uint8_t>(i + (i / kPage) * 0x40);
}

// Four pages from a memfd, mapped shared and read-write. If the memfd, ftruncate or mmap fails, p
// stays null, and each test asserts on that before using it.
struct SharedPages {
  int fd = -1;
  std::uint8_t* p = nullptr;
  SharedPages() {
    fd = memfd_create("shapes", 0);
    // If ftruncate fails, fd is still open here, and the destructor closes it.
    if (fd < 0 || ftruncate(fd, kBytes) != 0) return;
    void* m = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
  }
  // Unmaps only a successful mapping and closes only a valid descriptor, so a half-built object is
  // released too.
  ~SharedPages() {
    if (p != nullptr) munmap(p, kBytes);
    if (fd >= 0) close(fd);
  }
};

// What an instruction sees and leaves: the registers it may use, the flags
// and two XMM registers.
struct Regs {
  // The SHAPE asm addresses these fields by fixed byte offsets from r15: rax at 0 through r9 at
  // 56, flags at 64, xmm0 at 72 and xmm1 at 88. Reordering or inserting a field breaks every
  // shape. All fields are 8-byte integers, so there is no padding and memcmp over the whole struct
  // is meaningful.
  std::uint64_t rax, rbx, rcx, rdx, rsi, rdi, r8, r9, flags;
  // Element [0] is the low quadword that movdqu loads. The asm moves rsp down 128 bytes before
  // pushq/popfq so the pushes cannot overwrite the red zone below the compiled code's stack
  // pointer. It clears DF after saving the flags because the ABI expects DF clear on return.
  std::uint64_t xmm0[2], xmm1[2];
};

// One instruction between loading and storing every register of Regs.
#define SHAPE(name, text)                                                                                \
  void name(Regs* r) {                                                                                   \
    asm volatile(                                                                                        \
        "mov %0, %%r15\n\t"                                                                              \
        "lea -128(%%rsp), %%rsp\n\t"                                                                     \
        "movdqu 72(%%r15), %%xmm0\n\tmovdqu 88(%%r15), %%xmm1\n\t"                                       \
        "mov 0(%%r15), %%rax\n\tmov 8(%%r15), %%rbx\n\tmov 16(%%r15), %%rcx\n\tmov 24(%%r15), %%rdx\n\t" \
        "mov 32(%%r15), %%rsi\n\tmov 40(%%r15), %%rdi\n\tmov 48(%%r15), %%r8\n\tmov 56(%%r15), %%r9\n\t" \
        "pushq 64(%%r15)\n\tpopfq\n\t" text                                                              \
        "\n\tpushfq\n\tpopq 64(%%r15)\n\tcld\n\t"                                                        \
        "mov %%rax, 0(%%r15)\n\tmov %%rbx, 8(%%r15)\n\tmov %%rcx, 16(%%r15)\n\tmov %%rdx, 24(%%r15)\n\t" \
        "mov %%rsi, 32(%%r15)\n\tmov %%rdi, 40(%%r15)\n\tmov %%r8, 48(%%r15)\n\tmov %%r9, 56(%%r15)\n\t" \
        "movdqu %%xmm0, 72(%%r15)\n\tmovdqu %%xmm1, 88(%%r15)\n\t"                                       \
        "lea 128(%%rsp), %%rsp"                                                                          \
        :                                                                                                \
        : "r"(r)                                                                                         \
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r15", "xmm0", "xmm1", "cc", "memory");  \
  }

// Loads of 1, 2, 4, 8 and 16 bytes.
SHAPE(loadAl, "mov (%%rdi), %%al")
SHAPE(loadAh, "mov (%%rdi), %%ah")
SHAPE(loadAx, "mov (%%rdi), %%ax")
SHAPE(loadEax, "mov (%%rdi), %%eax")
SHAPE(loadRax, "mov (%%rdi), %%rax")
SHAPE(loadXmmU, "movdqu (%%rdi), %%xmm0")
SHAPE(loadXmmA, "movaps (%%rdi), %%xmm0")
SHAPE(loadIndexed, "mov 8(%%rdi,%%rcx,4), %%r9d")
// Stores, from registers and immediates.
SHAPE(storeBh, "mov %%bh, (%%rdi)")
SHAPE(storeImm16, "movw $0x1234, (%%rdi)")
SHAPE(storeEcx, "mov %%ecx, (%%rdi)")
SHAPE(storeR8, "mov %%r8, (%%rdi)")
SHAPE(storeImm64, "movq $-2, (%%rdi)")
SHAPE(storeXmmA, "movdqa %%xmm1, (%%rdi)")
// Extending loads.
SHAPE(movzxByte, "movzbl (%%rdi), %%eax")
SHAPE(movsxWord, "movswq (%%rdi), %%rax")
SHAPE(movsxd, "movslq (%%rdi), %%rax")
SHAPE(movsxByteWord, "movsbw (%%rdi), %%bx")
// MOVD/MOVQ/MOVSS/MOVHPS with XMM registers.
SHAPE(movqLoad, "movq (%%rdi), %%xmm0")
SHAPE(movdStore, "movd %%xmm1, (%%rdi)")
SHAPE(movqStore, "movq %%xmm1, (%%rdi)")
SHAPE(movssLoad, "movss (%%rdi), %%xmm0")
SHAPE(movhpsLoad, "movhps (%%rdi), %%xmm0")
// Read-modify-write: the read, then the write.
SHAPE(orw, "orw $0x100, (%%rdi)")
SHAPE(addl, "addl %%ecx, (%%rdi)")
SHAPE(adcb, "adcb $0x7f, (%%rdi)")
SHAPE(sbbq, "sbbq %%r8, (%%rdi)")
SHAPE(incq, "incq (%%rdi)")
SHAPE(decw, "decw (%%rdi)")
SHAPE(notl, "notl (%%rdi)")
SHAPE(negb, "negb (%%rdi)")
SHAPE(xchgl, "xchg %%eax, (%%rdi)")
SHAPE(lockOr, "lock orl $0x10000, (%%rdi)")
SHAPE(lockSub, "lock subq %%r8, (%%rdi)")
// Memory as the source: the read only.
SHAPE(addFrom, "add (%%rdi), %%ecx")
SHAPE(cmpw, "cmpw $0x5150, (%%rdi)")
SHAPE(testl, "test %%eax, (%%rdi)")
SHAPE(subFrom, "sub (%%rdi), %%r8")
SHAPE(xorBh, "xor (%%rdi), %%bh")
// String instructions, one record per element.
SHAPE(repMovsw, ".byte 0x66, 0xf3, 0xa5")  // rep movsw, the operand size before the REP prefix
SHAPE(repMovsb, "rep movsb")
SHAPE(movsl, "movsl")
SHAPE(repStosl, "rep stosl")
SHAPE(lodsq, "lodsq")
SHAPE(repeCmpsb, "repe cmpsb")
SHAPE(repneScasw, "mov $0x5554, %%ax\n\trepne scasw")

constexpr std::uint64_t kDirection = 0x400, kCarry = 0x1;

// Registers to start with; rsi and rdi are offsets into the four pages.
Regs regs(std::int64_t rsi, std::int64_t rdi, std::uint64_t rcx = 0xC0C1C2C3C4C5C6C7, std::uint64_t flags = 0x202) {
  // Zero-initialises, then gives every register its own byte pattern, so a value landing in the
  // wrong register or lane shows up in the comparison.
  Regs r{};
  r.rax = 0xA0A1A2A3A4A5A6A7;
  r.rbx = 0xB0B1B2B3B4B5B6B7;
  // String shapes pass a small count here. A REP prefix uses it as the element count, and
  // loadIndexed uses it as the index.
  r.rcx = rcx;
  r.rdx = 0xD0D1D2D3D4D5D6D7;
  // These are still offsets here; runAt adds the buffer address just before the instruction runs.
  r.rsi = static_cast<std::uint64_t>(rsi);
  r.rdi = static_cast<std::uint64_t>(rdi);
  r.r8 = 0x8081828384858687;
  r.r9 = 0x9091929394959697;
  // The default 0x202 is the always-set bit 1 plus IF, with CF and DF clear. Callers OR in kCarry
  // or kDirection for shapes that depend on them.
  r.flags = flags;
  r.xmm0[0] = 0x0001020304050607;
  r.xmm0[1] = 0x08090A0B0C0D0E0F;
  r.xmm1[0] = 0x1011121314151617;
  r.xmm1[1] = 0x18191A1B1C1D1E1F;
  return r;
}

// want lists the expected record texts in the order the accesses happen. start holds rsi and rdi
// as offsets, so one Shape runs against either buffer.
struct Shape {
  const char* name;
  void (*run)(Regs*);
  Regs start;
  std::vector<std::string> want;
};

// The instruction with rsi and rdi made addresses into base; afterwards
// offsets again, so that the two runs compare.
Regs runAt(const Shape& s, std::uint8_t* base) {
  // String instructions advance rsi and rdi, so converting back gives comparable offsets. Example:
  // REP MOVSW with count 3 from A + 0x10 ends with rsi at A + 0x16 after both runs, whatever the
  // two base addresses are.
  Regs r = s.start;
  r.rsi += reinterpret_cast<std::uint64_t>(base);
  r.rdi += reinterpret_cast<std::uint64_t>(base);
  s.run(&r);
  r.rsi -= reinterpret_cast<std::uint64_t>(base);
  r.rdi -= reinterpret_cast<std::uint64_t>(base);
  return r;
}

// Copies only the first recordedCount entries into a vector and formats each with toText, so the
// result compares directly with a Shape's want list.
std::vector<std::string> records() {
  return trace::toText(std::vector<trace::BusAccess>(trace::recorded(), trace::recorded() + trace::recordedCount()));
}

const std::vector<Shape>& shapes() {
  // Worked expectations. Indexed load: rdi = A + 0x40 and rcx = 2 address 8 + 0x40 + 2*4 = A +
  // 0x50, whose four bytes read 0x93929190. ADD across the start: bytes A - 1 through A + 2 are FF
  // 40 41 42, so 0x424140ff plus ecx 0xc4c5c6c7 is 0x1070707c6, storing 0x070707c6 with carry out.
  // REPNE SCASW with ax = 0x5554 compares 0x5150, 0x5352 and then 0x5554, which matches, so it
  // stops after three reads although rcx is 5.
  static const std::vector<Shape> list = {
      {"load 1 byte", loadAl, regs(0, A + 0x10), {"isa R8 0x0010=0x50"}},
      {"load 1 byte into AH", loadAh, regs(0, A + 0x11), {"isa R8 0x0011=0x51"}},
      {"load 2 bytes", loadAx, regs(0, A + 0x10), {"isa R16 0x0010=0x5150"}},
      {"load 4 bytes, the upper half cleared", loadEax, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150"}},
      {"load 8 bytes", loadRax, regs(0, A + 0x10), {"isa R64 0x0010=0x5756555453525150"}},
      {"load 16 bytes (MOVDQU)", loadXmmU, regs(0, A + 0x10), {"isa R128 0x0010=0x5f5e5d5c5b5a59585756555453525150"}},
      {"load 16 bytes (MOVAPS)", loadXmmA, regs(0, A + 0x20), {"isa R128 0x0020=0x6f6e6d6c6b6a69686766656463626160"}},
      {"load with base, index and displacement", loadIndexed, regs(0, A + 0x40, 2), {"isa R32 0x0050=0x93929190"}},
      {"store 1 byte from BH", storeBh, regs(0, A + 0x10), {"isa W8 0x0010=0xb6"}},
      {"store 2 bytes of an immediate", storeImm16, regs(0, A + 0x10), {"isa W16 0x0010=0x1234"}},
      {"store 4 bytes", storeEcx, regs(0, A + 0x10), {"isa W32 0x0010=0xc4c5c6c7"}},
      {"store 8 bytes", storeR8, regs(0, A + 0x10), {"isa W64 0x0010=0x8081828384858687"}},
      {"store 8 bytes of an immediate", storeImm64, regs(0, A + 0x10), {"isa W64 0x0010=0xfffffffffffffffe"}},
      {"store 16 bytes (MOVDQA)", storeXmmA, regs(0, A + 0x20), {"isa W128 0x0020=0x18191a1b1c1d1e1f1011121314151617"}},
      {"MOVZX of a byte", movzxByte, regs(0, A + 0x80), {"isa R8 0x0080=0xc0"}},
      {"MOVSX of a negative word", movsxWord, regs(0, A + 0x80), {"isa R16 0x0080=0xc1c0"}},
      {"MOVSXD of a negative word", movsxd, regs(0, A + 0x80), {"isa R32 0x0080=0xc3c2c1c0"}},
      {"MOVSX of a byte into a word", movsxByteWord, regs(0, A + 0x80), {"isa R8 0x0080=0xc0"}},
      {"MOVQ into XMM", movqLoad, regs(0, A + 0x10), {"isa R64 0x0010=0x5756555453525150"}},
      {"MOVD from XMM", movdStore, regs(0, A + 0x10), {"isa W32 0x0010=0x14151617"}},
      {"MOVQ from XMM", movqStore, regs(0, A + 0x10), {"isa W64 0x0010=0x1011121314151617"}},
      {"MOVSS into XMM", movssLoad, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150"}},
      {"MOVHPS into XMM", movhpsLoad, regs(0, A + 0x10), {"isa R64 0x0010=0x5756555453525150"}},
      {"OR of a word: read and write", orw, regs(0, A + 0x11), {"isa R16 0x0011=0x5251", "isa W16 0x0011=0x5351"}},
      {"ADD to memory, carry out", addl, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150", "isa W32 0x0010=0x18181817"}},
      {"ADC with the carry in",
       adcb,
       regs(0, A + 0x10, 0, 0x202 | kCarry),
       {"isa R8 0x0010=0x50", "isa W8 0x0010=0xd0"}},
      {"SBB of 8 bytes with the carry in",
       sbbq,
       regs(0, A + 0x10, 0, 0x202 | kCarry),
       {"isa R64 0x0010=0x5756555453525150", "isa W64 0x0010=0xd6d4d2d0cecccac8"}},
      {"INC of 8 bytes",
       incq,
       regs(0, A + 0x10),
       {"isa R64 0x0010=0x5756555453525150", "isa W64 0x0010=0x5756555453525151"}},
      {"DEC keeps the carry",
       decw,
       regs(0, A + 0x10, 0, 0x202 | kCarry),
       {"isa R16 0x0010=0x5150", "isa W16 0x0010=0x514f"}},
      {"NOT", notl, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150", "isa W32 0x0010=0xacadaeaf"}},
      {"NEG", negb, regs(0, A + 0x10), {"isa R8 0x0010=0x50", "isa W8 0x0010=0xb0"}},
      {"XCHG", xchgl, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150", "isa W32 0x0010=0xa4a5a6a7"}},
      {"LOCK OR", lockOr, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150", "isa W32 0x0010=0x53535150"}},
      {"LOCK SUB of 8 bytes",
       lockSub,
       regs(0, A + 0x10),
       {"isa R64 0x0010=0x5756555453525150", "isa W64 0x0010=0xd6d4d2d0cecccac9"}},
      {"ADD from memory", addFrom, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150"}},
      {"CMP with memory", cmpw, regs(0, A + 0x10), {"isa R16 0x0010=0x5150"}},
      {"TEST with memory", testl, regs(0, A + 0x10), {"isa R32 0x0010=0x53525150"}},
      {"SUB from memory, 8 bytes", subFrom, regs(0, A + 0x10), {"isa R64 0x0010=0x5756555453525150"}},
      {"XOR from memory into BH", xorBh, regs(0, A + 0x10), {"isa R8 0x0010=0x50"}},
      {"REP MOVSW (66 F3 A5) out of the window",
       repMovsw,
       regs(A + 0x10, 0x100, 3),
       {"isa R16 0x0010=0x5150", "isa R16 0x0012=0x5352", "isa R16 0x0014=0x5554"}},
      {"REP MOVSW (66 F3 A5) window to window",
       repMovsw,
       regs(A + 0x10, B + 0x20, 2),
       {"isa R16 0x0010=0x5150", "pci W16 0x0020=0x5150", "isa R16 0x0012=0x5352", "pci W16 0x0022=0x5352"}},
      {"REP MOVSB downwards (DF set)",
       repMovsb,
       regs(A + 0x12, 0x102, 3, 0x202 | kDirection),
       {"isa R8 0x0012=0x52", "isa R8 0x0011=0x51", "isa R8 0x0010=0x50"}},
      {"MOVSD into the window", movsl, regs(0x10, A + 0x30), {"isa W32 0x0030=0x13121110"}},
      {"REP STOSD", repStosl, regs(0, A + 0x40, 2), {"isa W32 0x0040=0xa4a5a6a7", "isa W32 0x0044=0xa4a5a6a7"}},
      {"LODSQ", lodsq, regs(A + 0x10, 0), {"isa R64 0x0010=0x5756555453525150"}},
      {"REPE CMPSB, equal to the end",
       repeCmpsb,
       regs(A + 0x10, A + 0x10, 2),
       {"isa R8 0x0010=0x50", "isa R8 0x0010=0x50", "isa R8 0x0011=0x51", "isa R8 0x0011=0x51"}},
      {"REPNE SCASW, stopping at the match",
       repneScasw,
       regs(0, A + 0x10, 5),
       {"isa R16 0x0010=0x5150", "isa R16 0x0012=0x5352", "isa R16 0x0014=0x5554"}},
      {"load across the window's start", loadEax, regs(0, A - 2), {"isa R32 -0x0002=0x4140fffe"}},
      {"store across the window's end", storeEcx, regs(0, A + 0xffe), {"isa W32 0x0ffe=0xc4c5c6c7"}},
      {"16 bytes across the window's end",
       loadXmmU,
       regs(0, A + 0xff8),
       {"isa R128 0x0ff8=0x87868584838281803f3e3d3c3b3a3938"}},
      // Ending on the first byte past the window: that byte is the
      // ordinary memory's, not the byte after the window's second view.
      {"load ending one byte past the window's end", loadEax, regs(0, A + 0xffd), {"isa R32 0x0ffd=0x803f3e3d"}},
      {"store ending one byte past the window's end", storeImm16, regs(0, A + 0xfff), {"isa W16 0x0fff=0x1234"}},
      {"OR ending one byte past the window's end",
       orw,
       regs(0, A + 0xfff),
       {"isa R16 0x0fff=0x803f", "isa W16 0x0fff=0x813f"}},
      {"load starting one byte before the window", loadAx, regs(0, A - 1), {"isa R16 -0x0001=0x40ff"}},
      {"ADD across the window's start",
       addl,
       regs(0, A - 1),
       {"isa R32 -0x0001=0x424140ff", "isa W32 -0x0001=0x070707c6"}},
  };
  // The static list is built on the first call and lives for the rest of the program.
  return list;
}

// For each shape, the processor's result on a plain vector serves as the reference. The same start
// registers then run against the shared pages with both windows watched, and the records, the
// fault count, every register and every byte must match.
TEST(InstructionShapes, EachLeavesWhatTheProcessorLeavesAndRecordsItsAccesses) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page tracer is built for Linux x86_64 only";
  SharedPages mem;
  ASSERT_NE(mem.p, nullptr);
  std::vector<std::uint8_t> plain(kBytes);
  // Room for the records, well above the four entries the longest want list has.
  trace::reserve(64);
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    // The processor's own result, on ordinary memory.
    fill(plain.data());
    const Regs native = runAt(s, plain.data());
    // The same instruction on the watched windows.
    fill(mem.p);
    // Cleared before arming, so records() returns only this shape's accesses.
    trace::clearRecords();
    Regs traced;
    std::uint64_t seen = 0;
    {
      // The tracer lives only inside this block, and its count is read before the block ends.
      trace::PageTracer tracer;
      // Page A is watched as the "isa" kind and page B as "pci"; the kind is the first word of
      // each record text.
      ASSERT_TRUE(tracer.watch(mem.p + A, kPage, trace::Kind::IsaWindow));
      ASSERT_TRUE(tracer.watch(mem.p + B, kPage, trace::Kind::Pci));
      // Recording is turned on before arming and off after disarming, so every access the
      // instruction makes falls inside the recorded span.
      trace::setRecording(true);
      tracer.arm();
      traced = runAt(s, mem.p);
      tracer.disarm();
      trace::setRecording(false);
      seen = tracer.seen();
    }
    EXPECT_EQ(records(), s.want);
    // Exactly one fault is expected even for REP instructions over several elements and for
    // accesses that cross a window's edge.
    EXPECT_EQ(seen, 1u) << "one fault for the instruction";
    // A byte comparison of the whole Regs. On failure, the message prints each register as
    // traced/native in hex, with the high half of xmm0 first.
    EXPECT_EQ(std::memcmp(&traced, &native, sizeof traced), 0)
        << std::hex << "rax " << traced.rax << "/" << native.rax << " rbx " << traced.rbx << "/" << native.rbx
        << " rcx " << traced.rcx << "/" << native.rcx << " rsi " << traced.rsi << "/" << native.rsi << " rdi "
        << traced.rdi << "/" << native.rdi << " r8 " << traced.r8 << "/" << native.r8 << " r9 " << traced.r9 << "/"
        << native.r9 << " flags " << traced.flags << "/" << native.flags << " xmm0 " << traced.xmm0[1] << ":"
        << traced.xmm0[0] << "/" << native.xmm0[1] << ":" << native.xmm0[0];
    // firstDiff equal to kBytes means no difference. The loop stops at the first differing byte.
    std::size_t firstDiff = kBytes;
    for (std::size_t i = 0; i < kBytes && firstDiff == kBytes; ++i)
      if (mem.p[i] != plain[i]) firstDiff = i;
    EXPECT_EQ(firstDiff, kBytes) << "memory differs from the processor's at byte 0x" << std::hex << firstDiff;
  }
}

// Two threads at once, each with its own word: every access recorded, each
// thread's in its order, in several runs.
TEST(InstructionShapes, TwoThreadsEachTracedInFull) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page tracer is built for Linux x86_64 only";
  SharedPages mem;
  ASSERT_NE(mem.p, nullptr);
  constexpr int kEach = 20000;  // accesses per thread: a store and a load, kEach / 2 times
  // Each thread records kEach accesses, so 2 * kEach entries plus a small margin.
  trace::reserve(2 * kEach + 16);
  // Three runs, each with fresh memory, cleared records and its own tracer, which is destroyed at
  // the end of the iteration.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::memset(mem.p, 0, kBytes);
    trace::clearRecords();
    trace::PageTracer tracer;
    ASSERT_TRUE(tracer.watch(mem.p + A, kPage, trace::Kind::IsaWindow));
    trace::setRecording(true);
    tracer.arm();
    int wrong[2] = {0, 0};
    auto work = [&](int t) {
      // Thread 0 uses A + 0x100 and thread 1 uses A + 0x200, which appear as offsets 0x100 and
      // 0x200 in the records. volatile keeps every store and load as a separate access.
      auto* word = reinterpret_cast<volatile std::uint32_t*>(mem.p + A + 0x100 * (t + 1));
      for (std::uint32_t i = 0; i < kEach / 2; ++i) {
        *word = (static_cast<std::uint32_t>(t) << 24) | i;
        // Each thread increments only its own element of wrong, so the counters need no
        // synchronisation.
        if (*word != ((static_cast<std::uint32_t>(t) << 24) | i)) ++wrong[t];
      }
    };
    // Both threads start after arm and are joined before disarm, so all their accesses fall inside
    // the recorded span.
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    tracer.disarm();
    trace::setRecording(false);
    EXPECT_EQ(wrong[0] + wrong[1], 0);
    // One fault per access: 2 threads times 20000 is 40000.
    EXPECT_EQ(tracer.seen(), 2u * kEach);
    // ASSERT rather than EXPECT, because the loop below indexes recorded() up to this count.
    ASSERT_EQ(trace::recordedCount(), 2u * kEach);
    EXPECT_EQ(trace::droppedCount(), 0u);
    std::uint32_t next[2] = {0, 0};
    int bad = 0;
    for (std::size_t i = 0; i < trace::recordedCount(); ++i) {
      const trace::BusAccess& r = trace::recorded()[i];
      // Any offset other than the two words, or a width other than 32, counts as bad instead of
      // being attributed to a thread.
      const int t = r.offset == 0x100 ? 0 : r.offset == 0x200 ? 1 : -1;
      if (t < 0 || r.width != 32) {
        ++bad;
        continue;
      }
      // W i, R i, W i+1, ... for each thread.
      const std::uint32_t want = (static_cast<std::uint32_t>(t) << 24) | (next[t] / 2);
      // Even positions must be writes and odd ones reads, which checks each thread's order as well
      // as its values.
      if (r.write != (next[t] % 2 == 0) || r.value != want) ++bad;
      ++next[t];
    }
    EXPECT_EQ(bad, 0);
    // Each thread must account for exactly kEach records, so none were lost or credited to the
    // other thread.
    EXPECT_EQ(next[0], static_cast<std::uint32_t>(kEach));
    EXPECT_EQ(next[1], static_cast<std::uint32_t>(kEach));
  }
}

}  // namespace

#endif
