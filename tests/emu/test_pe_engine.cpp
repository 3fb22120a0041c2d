// The PE engine: a production DLL loaded and started, its imports bound to
// stand-ins, and every way a guest can go wrong turned into a failure that
// names the guest address instead of a hang or a crash.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "emu/host_memory.h"
#include "emu/pe_engine.h"
#include "emu/pe_image.h"
#include "host/dll_host.h"
#include "tests/loaded_libraries.h"

namespace {

const std::string kDlls = IODRV_DLL_DIR;

TEST(PeEngine, LoadsAndStartsBothDlls) {
  for (const char* name : {"qmxdrv", "halvex"}) {
    SimHost host;
    DllDriver d(kDlls + "/" + name + ".dll", host);
    ASSERT_TRUE(d.loaded()) << d.error();
    EXPECT_EQ(d.engine().attachCount, 1);
    for (const char* e : {"_IODrvInit", "_IODrvFctInit"}) EXPECT_NE(d.engine().exportAddress(e), 0u) << e;
    EXPECT_EQ(d.engine().exportAddress("IODrvInit"), 0u);
    EXPECT_EQ(d.init(), 1) << d.engine().fault();
    EXPECT_EQ(d.word(0), 2402u);
    EXPECT_EQ(d.word(212), 1u);
    EXPECT_EQ(d.word(264), std::strcmp(name, "halvex") == 0 ? 166664u : 65536u);
    EXPECT_TRUE(d.engine().unload());
    EXPECT_EQ(d.engine().detachCount, 1);
  }
}

// The emulator library is no part of a program's start-up (a native run or
// a replay never pays for it): the loader does not load it with this
// program; the first engine does.
TEST(PeEngine, TheEmulatorLibraryLoadsWithTheFirstEngine) {
  const std::string listed = librariesAtStart();
  EXPECT_NE(listed.find("libc.so"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("libunicorn"), std::string::npos) << listed;
  SimHost host;
  DllDriver d(kDlls + "/halvex.dll", host);
  ASSERT_TRUE(d.loaded()) << d.error();
  EXPECT_TRUE(mappedNow("libunicorn"));
}

// A second copy cannot sit at the preferred base the first one holds: it is
// relocated and works the same.
TEST(PeEngine, RelocatedWhenThePreferredBaseIsTaken) {
  SimHost host;
  DllDriver first(kDlls + "/halvex.dll", host), second(kDlls + "/halvex.dll", host);
  ASSERT_TRUE(first.loaded() && second.loaded()) << first.error() << second.error();
  EXPECT_FALSE(first.engine().relocated());
  EXPECT_TRUE(second.engine().relocated());
  EXPECT_NE(second.engine().imageBase(), first.engine().imageBase());
  EXPECT_EQ(second.init(), 1) << second.engine().fault();
  EXPECT_EQ(second.word(264), 166664u);
  // The process area it reports lies in its own image.
  EXPECT_GE(second.word(244), second.engine().imageBase());
  EXPECT_LT(second.word(244), second.engine().imageBase() + second.engine().imageSize());
  EXPECT_EQ(host.log.rfind("Halvex: IODrvFctInit\n", 0), 0u);
}

// A DLL the guest loads itself: LoadLibraryA maps it beside the first image
// and runs its entry point on the emulated CPU within the call, a second load
// counts a reference, its exports and file are found by its handle,
// FreeLibrary lets it go with the last reference, and what is no DLL of the
// guest's, or no absolute path, is refused.
TEST(PeEngine, ADllTheGuestLoadsAndFrees) {
  emu::Engine e;
  emu::provideWin32(e);
  ASSERT_TRUE(e.load(kDlls + "/halvex.dll")) << e.error();
  const emu::GuestAddr load = e.provided("KERNEL32.dll", "LoadLibraryA");
  const emu::GuestAddr unload = e.provided("KERNEL32.dll", "FreeLibrary");
  ASSERT_NE(load, 0u);
  ASSERT_NE(unload, 0u);
  auto text = [&](const std::string& s) {
    char* p = static_cast<char*>(e.alloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return emu::guestAddr(p);
  };
  const std::string path = kDlls + "/qmxdrv.dll";
  e.provide("RTT32DLL.dll", "RTFindPhysMem", -1, [](emu::Engine&, const std::uint32_t*) { return 0u; });
  e.provide("RTT32DLL.dll", "RTReserveVirtualAddress", -1, [](emu::Engine&, const std::uint32_t*) { return 0u; });
  e.provide("RTT32DLL.dll", "RTMapMem", -1, [](emu::Engine&, const std::uint32_t*) { return 0u; });

  e.clearCallCounts();
  const emu::GuestAddr module = e.call(load, {text(path)});
  ASSERT_EQ(e.fault(), "");
  ASSERT_NE(module, 0u);
  EXPECT_NE(module, e.imageBase());
  EXPECT_EQ(e.modulesLoaded(), 1u);
  // Its entry point ran: the runtime's start-up calls _initterm.
  EXPECT_NE(e.callCounts().count("msvcrt.dll!_initterm"), 0u);
  EXPECT_EQ(e.modulePath(module), path);
  EXPECT_EQ(e.modulePath(e.imageBase()), kDlls + "/halvex.dll");
  const emu::GuestAddr init = e.moduleExport(module, "_IODrvInit");
  EXPECT_NE(init, 0u);
  EXPECT_NE(init, e.exportAddress("_IODrvInit"));
  EXPECT_NE(e.moduleExport(module, "_QMXDrv_dll"), 0u);
  EXPECT_EQ(e.moduleExport(module, "_Halvex_dll"), 0u);
  EXPECT_NE(e.moduleExport(e.imageBase(), "_Halvex_dll"), 0u);

  EXPECT_EQ(e.call(load, {text(path)}), module) << "a second load counts a reference";
  EXPECT_EQ(e.modulesLoaded(), 1u);
  EXPECT_EQ(e.call(unload, {module}), 1u);
  EXPECT_EQ(e.modulesLoaded(), 1u);
  EXPECT_EQ(e.call(unload, {module}), 1u);
  EXPECT_EQ(e.fault(), "");
  EXPECT_EQ(e.modulesLoaded(), 0u);
  EXPECT_EQ(e.moduleExport(module, "_IODrvInit"), 0u);
  EXPECT_EQ(e.call(unload, {module}), 0u) << "freed already";

  for (const std::string& refused : {std::string("qmxdrv.dll"), kDlls + "/no-such.dll", kDlls + "/qmxdrv.def"})
    EXPECT_EQ(e.call(load, {text(refused)}), 0u) << refused;
  EXPECT_EQ(e.fault(), "");
  EXPECT_EQ(e.modulesLoaded(), 0u);
  // The first image still runs.
  EXPECT_TRUE(e.unload());
  EXPECT_EQ(e.detachCount, 1);
}

TEST(PeEngine, AnImportWithoutAStandInRefusesTheLoad) {
  SimHost host;
  emu::Engine e;
  emu::provideWin32(e);
  EXPECT_FALSE(e.load(kDlls + "/qmxdrv.dll"));
  EXPECT_FALSE(e.loaded());
  EXPECT_NE(e.error().find("RTT32DLL.dll!RT"), std::string::npos) << e.error();
  EXPECT_NE(e.error().find("no stand-in"), std::string::npos) << e.error();
}

TEST(PeEngine, GuestFaultsNameTheAddress) {
  emu::Engine e;
  auto* code = static_cast<unsigned char*>(e.alloc(64));
  const emu::GuestAddr at = emu::guestAddr(code);
  const struct {
    std::vector<unsigned char> bytes;
    const char* says;
  } cases[] = {
      {{0xA1, 0x00, 0x10, 0x00, 0x00, 0xC3}, "read of 4 bytes at unmapped 0x00001000"},  // mov eax, [0x1000]
      {{0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 1, 0, 0, 0, 0xC3}, "write of 4 bytes at unmapped 0x00000010"},
      {{0x0F, 0x0B}, "EIP 0x"},                   // ud2
      {{0xEB, 0xFE}, "budget"},                   // jmp $
      {{0xB8, 0, 0, 0, 0, 0xFF, 0xE0}, "fetch"},  // jmp 0
  };
  e.blockBudget = 100000;
  for (const auto& c : cases) {
    std::memcpy(code, c.bytes.data(), c.bytes.size());
    e.codeChanged(at, 64);
    EXPECT_EQ(e.call(at, {}), 0u);
    EXPECT_TRUE(e.faulted());
    EXPECT_NE(e.fault().find(c.says), std::string::npos) << e.fault();
  }
  code[0] = 0xB8;  // mov eax, 42; ret
  const std::uint32_t v = 42;
  std::memcpy(code + 1, &v, 4);
  code[5] = 0xC3;
  e.codeChanged(at, 64);
  EXPECT_EQ(e.call(at, {}), 42u);
  EXPECT_FALSE(e.faulted()) << e.fault();
}

// Guest code written into the engine's memory, callable.
emu::GuestAddr guestCode(emu::Engine& e, std::initializer_list<unsigned char> bytes) {
  auto* code = static_cast<unsigned char*>(e.alloc(bytes.size(), 16));
  std::memcpy(code, bytes.begin(), bytes.size());
  e.codeChanged(emu::guestAddr(code), static_cast<std::uint32_t>(bytes.size()));
  return emu::guestAddr(code);
}

// The memory and string stand-ins are guest code written by hand: each
// against the host's own function on the same bytes, overlaps both ways,
// empty sizes, signs, and misses.
TEST(PeEngine, MemoryStandInsDoWhatTheHostsDo) {
  emu::Engine e;
  emu::provideWin32(e);
  auto fn = [&](const char* name) { return e.provided("msvcrt.dll", name); };
  auto* buf = static_cast<char*>(e.alloc(256));
  auto* ref = static_cast<char*>(e.alloc(256));
  const emu::GuestAddr g = emu::guestAddr(buf);
  auto reset = [&] {
    for (int i = 0; i < 256; ++i) buf[i] = ref[i] = static_cast<char>('a' + i % 26);
  };
  const struct {
    const char* name;
    std::uint32_t dst, src, n;
  } moves[] = {{"memcpy", 0, 100, 40}, {"memmove", 10, 0, 40}, {"memmove", 0, 10, 40},
               {"memmove", 5, 5, 10},  {"memcpy", 3, 60, 0},   {"memmove", 100, 101, 1}};
  for (const auto& m : moves) {
    reset();
    EXPECT_EQ(e.call(fn(m.name), {g + m.dst, g + m.src, m.n}), g + m.dst) << e.fault();
    std::memmove(ref + m.dst, ref + m.src, m.n);
    EXPECT_EQ(0, std::memcmp(buf, ref, 256)) << m.name << " " << m.dst << " <- " << m.src << ", " << m.n;
  }
  for (std::uint32_t n : {0u, 1u, 33u}) {
    reset();
    EXPECT_EQ(e.call(fn("memset"), {g + 7, 0x1A5u, n}), g + 7);
    std::memset(ref + 7, 0xA5, n);
    EXPECT_EQ(0, std::memcmp(buf, ref, 256)) << "memset of " << n;
  }
  std::strcpy(buf, "ISABusWidth=32");
  EXPECT_EQ(e.call(fn("strlen"), {g}), 14u);
  EXPECT_EQ(e.call(fn("strlen"), {g + 14}), 0u);
  EXPECT_EQ(e.call(fn("strcpy"), {g + 100, g}), g + 100);
  EXPECT_STREQ(buf + 100, "ISABusWidth=32");
  std::strcpy(buf + 200, "ISAB\xE9");
  const struct {
    std::uint32_t a, b, n;
  } compares[] = {{0, 100, 14}, {0, 200, 4}, {0, 200, 5}, {200, 0, 5}, {0, 200, 0}, {14, 0, 3}};
  for (const auto& c : compares) {
    const auto got = static_cast<std::int32_t>(e.call(fn("strncmp"), {g + c.a, g + c.b, c.n}));
    const int want = std::strncmp(buf + c.a, buf + c.b, c.n);
    EXPECT_EQ(got < 0, want < 0) << c.a << " " << c.b << " " << c.n;
    EXPECT_EQ(got == 0, want == 0) << c.a << " " << c.b << " " << c.n;
  }
  std::strcpy(buf + 30, "Width");
  std::strcpy(buf + 40, "=32x");
  std::strcpy(buf + 50, "");
  std::strcpy(buf + 60, "ISABusWidth=32");
  for (std::uint32_t needle : {30u, 40u, 50u, 60u, 100u}) {
    const char* want = std::strstr(buf, buf + needle);
    EXPECT_EQ(e.call(fn("strstr"), {g, g + needle}), want == nullptr ? 0 : g + static_cast<std::uint32_t>(want - buf))
        << buf + needle;
  }
  const auto calls = e.callCounts();
  EXPECT_EQ(calls.at("msvcrt.dll!memmove"), 4u);
  EXPECT_EQ(calls.at("msvcrt.dll!memcpy"), 2u);
  EXPECT_EQ(calls.at("msvcrt.dll!strstr"), 5u);
}

// GetModuleFileNameA into buffers of sizes around the path's length, called
// as the guest calls it: the path cut to size - 1 characters and its zero,
// nothing written past the buffer; the answer the path's length, or the size
// when it was cut. No room or no such module: 0 and nothing written.
TEST(PeEngine, ModuleFileNameStaysInsideTheCallersBuffer) {
  emu::Engine e;
  emu::provideWin32(e);
  ASSERT_TRUE(e.load(kDlls + "/halvex.dll")) << e.error();
  const emu::StandIn fn = e.standIn("KERNEL32.dll", "GetModuleFileNameA");
  ASSERT_TRUE(fn);
  const emu::GuestAddr getName = e.stub("GetModuleFileNameA", fn, 12);
  const std::string path = e.modulePath(e.imageBase());
  ASSERT_EQ(path, kDlls + "/halvex.dll");
  const auto len = static_cast<std::uint32_t>(path.size());
  const std::uint32_t room = len + 16;
  auto* buf = static_cast<unsigned char*>(e.alloc(room));
  const emu::GuestAddr g = emu::guestAddr(buf);
  for (const std::uint32_t size : {1u, 2u, 7u, len - 1, len, len + 1, len + 2}) {
    SCOPED_TRACE("a buffer of " + std::to_string(size) + " bytes for " + std::to_string(len) + " characters");
    std::memset(buf, 0xA5, room);
    EXPECT_EQ(e.call(getName, {e.imageBase(), g, size}), size <= len ? size : len);
    EXPECT_EQ(e.fault(), "");
    const std::uint32_t kept = std::min(len, size - 1);
    EXPECT_EQ(std::string(buf, buf + kept), path.substr(0, kept));
    EXPECT_EQ(buf[kept], 0);
    std::uint32_t past = 0;
    for (std::uint32_t i = kept + 1; i < room; ++i) past += buf[i] != 0xA5;
    EXPECT_EQ(past, 0u) << "bytes written past the path's zero";
  }
  for (const std::uint32_t module : {e.imageBase(), e.imageBase() + 0x1000}) {
    std::memset(buf, 0xA5, room);
    EXPECT_EQ(e.call(getName, {module, g, module == e.imageBase() ? 0u : room}), 0u);
    EXPECT_EQ(buf[0], 0xA5);
  }
}

// A stand-in's fault is the guest's, named by the function it hit in.
TEST(PeEngine, AStandInsFaultNamesIt) {
  emu::Engine e;
  emu::provideWin32(e);
  EXPECT_EQ(e.call(e.provided("msvcrt.dll", "memset"), {0u, 0u, 4u}), 0u);
  EXPECT_NE(e.fault().find("write of 1 bytes at unmapped 0x00000000"), std::string::npos) << e.fault();
  EXPECT_NE(e.fault().find("in msvcrt.dll!memset"), std::string::npos) << e.fault();
}

// The interrupt flag a call starts with is the caller's, and what the guest
// leaves in it is seen.
TEST(PeEngine, InterruptFlagAtEntryAndReturn) {
  emu::Engine e;
  const emu::GuestAddr flags = guestCode(e, {0x9C, 0x58, 0xC3});  // pushfd; pop eax; ret
  const emu::GuestAddr sti = guestCode(e, {0xFB, 0xC3});
  const emu::GuestAddr cli = guestCode(e, {0xFA, 0xC3});
  const emu::GuestAddr guard = guestCode(e, {0x9C, 0xFA, 0x9D, 0xC3});  // pushfd; cli; popfd; ret
  const struct {
    emu::GuestAddr fn;
    bool on, offAtReturn;
  } cases[] = {{flags, true, false}, {flags, false, true}, {sti, false, false},
               {cli, true, true},    {guard, true, false}, {guard, false, true}};
  for (const auto& c : cases) {
    const std::uint32_t eflags = e.call(c.fn, {}, c.on);
    EXPECT_EQ(e.fault(), "");
    EXPECT_EQ(e.enteredWithInterruptsOff(), !c.on);
    EXPECT_EQ(e.returnedWithInterruptsOff(), c.offAtReturn) << std::hex << c.fn;
    if (c.fn == flags) {
      EXPECT_EQ((eflags & 0x200) != 0, c.on);
    }
  }
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// The stack, the guest heap and the image's writable data are read as plain
// memory and written by the engine: stores of every width land in the host's
// bytes, each store is one callback and no load is.
TEST(PeEngine, StoresToTheStackAndHeapLandAsTheGuestMadeThem) {
  emu::Engine e;
  const emu::GuestAddr stores = guestCode(e, {0x8B, 0x4C, 0x24, 0x04,                    // mov ecx, [esp+4]
                                              0xC6, 0x01, 0x11,                          // mov byte [ecx], 11h
                                              0x66, 0xC7, 0x41, 0x02, 0x33, 0x22,        // mov word [ecx+2], 2233h
                                              0xC7, 0x41, 0x04, 0x77, 0x66, 0x55, 0x44,  // mov dword [ecx+4], ...
                                              0xDF, 0x69, 0x10,                          // fild qword [ecx+16]
                                              0xDF, 0x79, 0x08,                          // fistp qword [ecx+8]
                                              0x8B, 0x41, 0x04,                          // mov eax, [ecx+4]
                                              0xC3});
  const emu::GuestAddr pushPop = guestCode(e, {0x68, 0x78, 0x56, 0x34, 0x12, 0x58, 0xC3});  // push; pop eax; ret
  const emu::GuestAddr heap = e.heapAlloc(24);
  ASSERT_NE(heap, 0u);
  *emu::hostPtr<std::uint64_t>(heap + 16) = 0x0123456789ABCDEFull;
  const std::uint64_t before = e.callbackStores();
  EXPECT_EQ(e.call(stores, {heap}), 0x44556677u) << e.fault();
  const unsigned char want[16] = {0x11, 0,    0x33, 0x22, 0x77, 0x66, 0x55, 0x44,
                                  0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(0, std::memcmp(emu::hostPtr(heap), want, sizeof want));
  EXPECT_EQ(e.callbackStores() - before, 4u);
  EXPECT_EQ(e.call(pushPop, {}), 0x12345678u) << e.fault();
  EXPECT_EQ(e.callbackStores() - before, 5u);
}

// A store that starts in that memory and runs past its end is made whole;
// one that starts below the stack is a fault and writes nothing.
TEST(PeEngine, AStoreAcrossTheEndOfTheHeapAndOneBelowTheStack) {
  emu::Engine e;
  // The descriptor table's page follows the heap: store across its start.
  const emu::GuestAddr across = guestCode(e, {0x83, 0xEC, 0x08,                          // sub esp, 8
                                              0x0F, 0x01, 0x04, 0x24,                    // sgdt [esp]
                                              0x8B, 0x44, 0x24, 0x02,                    // mov eax, [esp+2]
                                              0x83, 0xC4, 0x08,                          // add esp, 8
                                              0xC7, 0x40, 0xFE, 0xDD, 0xCC, 0xBB, 0xAA,  // mov dword [eax-2], ...
                                              0xC3});
  const emu::GuestAddr gdt = e.call(across, {});
  ASSERT_EQ(e.fault(), "");
  auto* at = emu::hostPtr<unsigned char>(gdt - 2);
  const unsigned char want[4] = {0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(0, std::memcmp(at, want, 4));
  std::memset(at, 0, 4);  // the null descriptor, as it was

  const emu::GuestAddr limit = e.call(guestCode(e, {0x64, 0xA1, 0x08, 0, 0, 0, 0xC3}), {});  // mov eax, fs:[8]
  ASSERT_NE(limit, 0u);
  const emu::GuestAddr below = guestCode(e, {0x64, 0xA1, 0x08, 0, 0, 0,                 // mov eax, fs:[8]
                                             0xC7, 0x40, 0xFE, 0x44, 0x33, 0x22, 0x11,  // mov dword [eax-2], ...
                                             0xC3});
  EXPECT_EQ(e.call(below, {}), 0u);
  EXPECT_NE(e.fault().find("write of 4 bytes at unmapped " + hex(limit - 2)), std::string::npos) << e.fault();
  EXPECT_EQ(*emu::hostPtr<std::uint16_t>(limit), 0u);
}

// A guest stack that overflows is a fault at the word below it, not a store
// into the engine's other memory.
TEST(PeEngine, AStackOverflowIsAFault) {
  emu::Engine e;
  const emu::GuestAddr limit = e.call(guestCode(e, {0x64, 0xA1, 0x08, 0, 0, 0, 0xC3}), {});  // mov eax, fs:[8]
  const emu::GuestAddr recurse = guestCode(e, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF});               // call itself
  EXPECT_EQ(e.call(recurse, {}), 0u);
  EXPECT_NE(e.fault().find("write of 4 bytes at unmapped " + hex(limit - 4)), std::string::npos) << e.fault();
  // The engine works on.
  EXPECT_EQ(e.call(guestCode(e, {0xB8, 7, 0, 0, 0, 0xC3}), {}), 7u) << e.fault();
}

// Code does not run from memory the engine writes for the guest (a store
// there would leave its translation stale).
TEST(PeEngine, NoCodeRunsFromTheHeap) {
  emu::Engine e;
  const emu::GuestAddr p = e.heapAlloc(16);
  ASSERT_NE(p, 0u);
  *emu::hostPtr<unsigned char>(p) = 0xC3;  // ret
  EXPECT_EQ(e.call(p, {}), 0u);
  EXPECT_NE(e.fault().find("fetch of"), std::string::npos) << e.fault();
  EXPECT_NE(e.fault().find(hex(p)), std::string::npos) << e.fault();
}

// A range traced after the code that reads it has run (and was translated
// without memory hooks) is traced from the next call on: the guest code of
// the engine (a stand-in) and the test's own alike. (Stores always reach the
// hooks; loads from plain memory reach them only in code translated with
// them.)
TEST(PeEngine, ARangeTracedAfterItsCodeRanIsTraced) {
  emu::Engine e;
  emu::provideWin32(e);
  const emu::GuestAddr p = e.heapAlloc(16);
  *emu::hostPtr<std::uint32_t>(p) = 0x01020304;
  const emu::GuestAddr load = guestCode(e, {0x8B, 0x44, 0x24, 0x04,  // mov eax, [esp+4]
                                            0x8B, 0x00,              // mov eax, [eax]
                                            0xC3});
  const emu::GuestAddr memcpy = e.provided("msvcrt.dll", "memcpy");
  for (bool traced : {false, true}) {
    if (traced) e.traceRange(p, p + 4);
    EXPECT_EQ(e.call(load, {p}), 0x01020304u) << e.fault();
    EXPECT_EQ(e.call(memcpy, {p + 8, p + 2, 2u}), p + 8) << e.fault();
  }
  const std::vector<emu::GuestAccess> want = {
      {false, 32, p, 0x01020304, false}, {false, 8, p + 2, 0x02, false}, {false, 8, p + 3, 0x01, false}};
  EXPECT_EQ(e.accesses, want);
}

// Tracing off: the guest runs without the memory hooks and nothing is
// recorded; on again, its accesses are.
TEST(PeEngine, TracingOffRecordsNothingAndOnAgainRecords) {
  emu::Engine e;
  const emu::GuestAddr p = e.heapAlloc(4);
  const emu::GuestAddr store = guestCode(e, {0x8B, 0x44, 0x24, 0x04,              // mov eax, [esp+4]
                                             0xC7, 0x00, 0x07, 0x00, 0x00, 0x00,  // mov dword [eax], 7
                                             0xC3});
  e.traceRange(p, p + 4);
  const emu::GuestAccess written{true, 32, p, 7, false};
  for (bool on : {true, false, true}) {
    e.traceOn(on);
    EXPECT_EQ(e.tracingOn(), on);
    e.accesses.clear();
    *emu::hostPtr<std::uint32_t>(p) = 0;
    e.call(store, {p});
    EXPECT_EQ(e.fault(), "");
    EXPECT_EQ(*emu::hostPtr<std::uint32_t>(p), 7u);
    EXPECT_EQ(e.accesses, on ? std::vector<emu::GuestAccess>{written} : std::vector<emu::GuestAccess>{}) << on;
  }
}

// A host page the guest used stays mapped for it across calls; once the host
// releases it, the guest's next touch is a fault, not a crash of the host.
TEST(PeEngine, AReleasedHostPageIsAFaultForTheGuest) {
  emu::Engine e;
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* page = static_cast<std::uint32_t*>(m);
  page[0] = 0x12345678;
  const emu::GuestAddr a = emu::guestAddr(page);
  const emu::GuestAddr load = guestCode(
      e, {0xA1, static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a >> 16),
          static_cast<unsigned char>(a >> 24), 0xC3});  // mov eax, [a]; ret
  EXPECT_EQ(e.call(load, {}), 0x12345678u) << e.fault();
  page[0] = 0x9ABCDEF0;
  EXPECT_EQ(e.call(load, {}), 0x9ABCDEF0u) << e.fault();
  EXPECT_EQ(e.hostPagesMapped(), 1u);
  // The same address now an inaccessible page, as a guard page of the next
  // buffer would be.
  ASSERT_EQ(mmap(m, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), m);
  emu::noteHostMemoryReleased();
  EXPECT_EQ(e.call(load, {}), 0u);
  EXPECT_NE(e.fault().find("read of 4 bytes at unmapped"), std::string::npos) << e.fault();
  munmap(m, 4096);
  emu::noteHostMemoryReleased();
}

// A DLL cut short or with a header, section, import, export or relocation
// record pointing outside the file or the image is refused with a message
// that says what is wrong; the engine reads nothing outside the file or the
// image on the way (the bad addresses below lie far outside both, where a
// read would crash the test). Each case changes one field of halvex.dll.
class CorruptImage : public ::testing::Test {
 protected:
  using Bytes = std::vector<unsigned char>;
  static Bytes original() {
    std::ifstream in(kDlls + "/halvex.dll", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void put32(Bytes& f, std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, 4); }
  static void put16(Bytes& f, std::size_t at, std::uint16_t v) { std::memcpy(f.data() + at, &v, 2); }
  template <class T = std::uint32_t>
  static T get(const Bytes& f, std::size_t at) {
    T v = 0;
    std::memcpy(&v, f.data() + at, sizeof v);
    return v;
  }
  static std::uint32_t get32(const Bytes& f, std::size_t at) { return get(f, at); }
  // Where the file holds the byte the image has at rva.
  static std::size_t fileAt(const Bytes& f, std::uint32_t rva) {
    const emu::pe::PeFile pe(f);
    for (std::uint16_t i = 0; i < pe.sectionCount(); ++i) {
      const emu::pe::SectionHeader s = pe.section(i);
      if (rva >= s.rva && rva - s.rva < s.rawSize) return s.rawAt + (rva - s.rva);
    }
    ADD_FAILURE() << "rva " << rva << " is in no section";
    return 0;
  }
  static std::size_t fileHeaderAt(const Bytes& f) { return get32(f, 0x3C) + 4; }
  static std::size_t optionalAt(const Bytes& f) { return fileHeaderAt(f) + sizeof(emu::pe::FileHeader); }
  static std::size_t directoryAt(const Bytes& f, emu::pe::Directory d) {
    return optionalAt(f) + sizeof(emu::pe::OptionalHeader32) + 8 * static_cast<std::size_t>(d);
  }
  static std::uint32_t directoryRva(const Bytes& f, emu::pe::Directory d) { return get32(f, directoryAt(f, d)); }
  static std::size_t sectionAt(const Bytes& f, int i) {
    return optionalAt(f) + get<std::uint16_t>(f, fileHeaderAt(f) + offsetof(emu::pe::FileHeader, optionalHeaderSize)) +
           sizeof(emu::pe::SectionHeader) * static_cast<std::size_t>(i);
  }
  // The first import descriptor's and the export directory's fields.
  static std::size_t importAt(const Bytes& f) { return fileAt(f, directoryRva(f, emu::pe::Directory::Import)); }
  static std::size_t exportAt(const Bytes& f) { return fileAt(f, directoryRva(f, emu::pe::Directory::Export)); }
  static std::size_t relocAt(const Bytes& f) { return fileAt(f, directoryRva(f, emu::pe::Directory::BaseRelocation)); }

  // Loads f from a file of its own, with the preferred base held by another
  // copy when relocated is set.
  static std::string refusal(const Bytes& f, bool relocated) {
    const std::string path = ::testing::TempDir() + "corrupt_halvex.dll";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    emu::Engine holder, e;
    emu::provideWin32(holder);
    emu::provideWin32(e);
    if (relocated) {
      EXPECT_TRUE(holder.load(kDlls + "/halvex.dll")) << holder.error();
    }
    if (e.load(path)) return "loaded";
    EXPECT_FALSE(e.loaded());
    EXPECT_EQ(e.exportAddress("_IODrvInit"), 0u);
    EXPECT_EQ(e.relocated(), relocated) << e.error();
    return e.error();
  }
};

TEST_F(CorruptImage, IsRefusedWithAMessage) {
  namespace pe = emu::pe;
  constexpr std::uint32_t kFar = 0x7FFFFFF0;
  const struct {
    const char* what;
    std::function<void(Bytes&)> corrupt;
    const char* says;
    bool relocated;
  } cases[] = {
      {"cut inside the DOS header", [](Bytes& f) { f.resize(0x30); }, "not a PE file", false},
      {"signature offset past the end", [](Bytes& f) { put32(f, 0x3C, static_cast<std::uint32_t>(f.size())); },
       "not a PE file", false},
      {"cut inside the file header", [](Bytes& f) { f.resize(fileHeaderAt(f) + 10); }, "not a 32-bit i386 image",
       false},
      {"cut inside the optional header", [](Bytes& f) { f.resize(optionalAt(f) + 50); },
       "the optional header is cut short", false},
      {"more data directories than the header holds",
       [](Bytes& f) { put32(f, optionalAt(f) + offsetof(pe::OptionalHeader32, directoryCount), 0x10000); },
       "65536 data directories run past its 224 bytes", false},
      {"a section table past the end",
       [](Bytes& f) { put16(f, fileHeaderAt(f) + offsetof(pe::FileHeader, sectionCount), 0xFFFF); },
       "the table of 65535 sections runs past the end of the file", false},
      {"a section's data past the end",
       [](Bytes& f) { put32(f, sectionAt(f, 0) + offsetof(pe::SectionHeader, rawAt), kFar); },
       "section 0 lies outside the image", false},
      {"a section's place past the image",
       [](Bytes& f) { put32(f, sectionAt(f, 0) + offsetof(pe::SectionHeader, rva), kFar); },
       "section 0 lies outside the image", false},
      {"cut inside the second section",
       [](Bytes& f) { f.resize(get32(f, sectionAt(f, 1) + offsetof(pe::SectionHeader, rawAt)) + 4); },
       "section 1 lies outside the image", false},
      {"an image size of 0", [](Bytes& f) { put32(f, optionalAt(f) + offsetof(pe::OptionalHeader32, imageSize), 0); },
       "has an image size of 0", false},
      {"an entry point outside the image",
       [](Bytes& f) { put32(f, optionalAt(f) + offsetof(pe::OptionalHeader32, entryPoint), kFar); },
       "its entry point 0x7ffffff0 lies outside the image", false},
      {"the import directory outside the image",
       [](Bytes& f) { put32(f, directoryAt(f, pe::Directory::Import), kFar); },
       "its import directory runs past the image", false},
      {"an imported DLL's name outside the image",
       [](Bytes& f) { put32(f, importAt(f) + offsetof(pe::ImportDescriptor, dllName), kFar); },
       "the name of an imported DLL lies outside the image", false},
      {"an import's name table outside the image",
       [](Bytes& f) { put32(f, importAt(f) + offsetof(pe::ImportDescriptor, lookupTable), kFar); },
       "the imports of KERNEL32.dll run past the image", false},
      {"an import's address table outside the image",
       [](Bytes& f) { put32(f, importAt(f) + offsetof(pe::ImportDescriptor, addressTable), kFar); },
       "the imports of KERNEL32.dll run past the image", false},
      {"an import's name outside the image",
       [](Bytes& f) { put32(f, fileAt(f, get32(f, importAt(f) + offsetof(pe::ImportDescriptor, lookupTable))), kFar); },
       "the name of an import of KERNEL32.dll lies outside the image", false},
      {"the export directory outside the image",
       [](Bytes& f) { put32(f, directoryAt(f, pe::Directory::Export), kFar); },
       "its export directory lies outside the image", false},
      {"the export name table outside the image",
       [](Bytes& f) { put32(f, exportAt(f) + offsetof(pe::ExportDirectory, names), kFar); },
       "its export tables run past the image", false},
      {"an export's name outside the image",
       [](Bytes& f) { put32(f, fileAt(f, get32(f, exportAt(f) + offsetof(pe::ExportDirectory, names))), kFar); },
       "export 0 lies outside the image", false},
      {"an export's address table outside the image",
       [](Bytes& f) { put32(f, exportAt(f) + offsetof(pe::ExportDirectory, functions), kFar); },
       "export 0 lies outside the image", false},
      {"no relocations where they are needed",
       [](Bytes& f) { put32(f, directoryAt(f, pe::Directory::BaseRelocation), 0); }, "has no relocations", true},
      {"relocations running past the image",
       [](Bytes& f) { put32(f, directoryAt(f, pe::Directory::BaseRelocation) + 4, kFar); },
       "its base relocations lie outside the image", true},
      {"a relocation block shorter than its header",
       [](Bytes& f) { put32(f, relocAt(f) + offsetof(pe::RelocationBlock, size), 3); }, "has a size of 3 bytes", true},
      {"a relocation block running past the directory",
       [](Bytes& f) { put32(f, relocAt(f) + offsetof(pe::RelocationBlock, size), 0x10000); },
       "has a size of 65536 bytes", true},
      {"a relocated address outside the image",
       [](Bytes& f) { put32(f, relocAt(f) + offsetof(pe::RelocationBlock, pageRva), kFar & ~0xFFFu); },
       "outside the image", true},
  };
  const Bytes good = original();
  ASSERT_GT(good.size(), 0x1000u);
  EXPECT_EQ(refusal(good, false), "loaded");
  EXPECT_EQ(refusal(good, true), "loaded");
  for (const auto& c : cases) {
    Bytes f = good;
    c.corrupt(f);
    const std::string why = refusal(f, c.relocated);
    EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
