// A 32-bit Windows DLL on an emulated i386 CPU (Unicorn): the PE image
// loaded at its preferred base (relocated when that address is taken), its
// imports served by stand-ins written here, and its functions callable from
// the test or the simulator with the host's calling convention.
//
// Guest and host share addresses: the image, the engine's own memory (stack,
// heap, stubs, thread block) and any other memory of this process below
// 4 GiB are the same bytes at the same address on both sides, so a host
// pointer below 4 GiB can be handed to the guest as it is. Memory that the
// host has not mapped (or mapped inaccessible) stays unmapped for the guest
// too: a guest access there stops the run with a fault naming the address.
//
// What a call costs: the image and the engine's memory are mapped once (the
// emulator's stop address lies on a page never mapped); other host pages are
// mapped on the guest's first touch and kept across calls, until some memory
// below 4 GiB is released (emu/host_memory.h). So the emulator's translated
// code stays valid from call to call, and the host side of a call allocates
// nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct uc_struct;

namespace emu {

namespace pe {
class PeFile;
struct DataDirectory;
}  // namespace pe

using GuestAddr = std::uint32_t;

// The host program's module handle, what GetModuleHandleA(NULL) answers. A
// module handle is the address its image is loaded at, and a Windows
// executable is linked to load at 0x00400000 unless told otherwise; the
// drivers never read through it, they only pass it to GetProcAddress.
constexpr GuestAddr kHostProgramHandle = 0x00400000;
// The id of the guest's one thread, in its thread block where Windows keeps
// it (what GetCurrentThreadId answers).
constexpr std::uint32_t kGuestThreadId = 4;

// Whether pointer p is one the guest can be handed as it is.
bool guestVisible(const void* p);
inline GuestAddr guestAddr(const void* p) { return static_cast<GuestAddr>(reinterpret_cast<std::uintptr_t>(p)); }
template <class T = void>
T* hostPtr(GuestAddr a) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(a));
}

// One guest load or store inside a traced range.
struct GuestAccess {
  bool write;
  int width;  // bits: 8, 16, 32
  GuestAddr address;
  std::uint32_t value;
  bool interruptsOff;  // the guest's interrupt flag was clear
  bool operator==(const GuestAccess& o) const {
    return write == o.write && width == o.width && address == o.address && value == o.value &&
           interruptsOff == o.interruptsOff;
  }
};

class Engine;

// True while the emulator runs its own code in a call (translating guest
// code, dispatching its loads and stores), false otherwise, and false while
// the engine's hooks and stand-ins run. A counting allocator can tell by it
// what the emulator allocates for itself (Unicorn 2.0.1 allocates on every
// guest store to plain memory) from what the host side of a call does.
inline thread_local bool emulatorRunning = false;

// A stand-in: gets the engine and the guest's stack arguments (args[0] is
// the first), returns what goes to EAX.
using StandIn = std::function<std::uint32_t(Engine&, const std::uint32_t* args)>;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Import stand-ins, by DLL (case-insensitive) and name. argBytes: the
  // bytes a stdcall function pops (KERNEL32), or -1 for cdecl.
  void provide(const std::string& dll, const std::string& name, int argBytes, StandIn fn);
  // A data import: the IAT entry gets this guest address.
  void provideData(const std::string& dll, const std::string& name, GuestAddr address);
  // An import that runs as guest code on the emulated CPU, so that its memory
  // accesses are the guest's (seen by the memory hooks and made with the
  // guest's interrupt flag). The code starts with `inc dword [0]`
  // (FF 05 00000000); the engine points it at the import's call counter.
  void provideCode(const std::string& dll, const std::string& name, const unsigned char* code, std::size_t size);
  // The guest address an import provided as data or guest code is bound to
  // (0: none such).
  GuestAddr provided(const std::string& dll, const std::string& name) const;
  // The stand-in provided for an import that runs on the host (empty: none
  // such), to be run on its own with arguments of one's choosing.
  StandIn standIn(const std::string& dll, const std::string& name) const;
  // A guest-callable function (cdecl unless argBytes >= 0) that runs fn on the
  // host; its guest address.
  GuestAddr stub(const std::string& name, StandIn fn, int argBytes = -1);

  // Loads the DLL and runs its entry point for process attach. False, with
  // error(), when the file is no i386 DLL, is cut short or corrupt (a header,
  // section, import, export or relocation that lies outside the file or the
  // image), an import has no stand-in, or the entry point faults or answers 0.
  bool load(const std::string& path);
  // Runs the entry point for process detach (also done by the destructor).
  bool unload();
  bool loaded() const { return imageBase_ != 0; }
  const std::string& error() const { return error_; }
  GuestAddr imageBase() const { return imageBase_; }
  std::uint32_t imageSize() const { return imageSize_; }
  bool relocated() const { return relocated_; }
  GuestAddr exportAddress(const std::string& name) const;
  // The file the image was loaded from.
  const std::string& path() const { return path_; }

  // Further DLLs the guest loads itself (LoadLibraryA), mapped, relocated
  // and bound as the first one; a module handle is its image's address.
  // Their entry points run as guest code of the caller's, inside its call
  // (the stand-ins of LoadLibraryA and FreeLibrary), never from the host:
  // the emulator runs one call at a time.
  // Maps the DLL at path (an absolute host path), or counts one more
  // reference to it when loaded already; attach gets the entry point to run
  // for process attach (0: none to run). 0 when it cannot be loaded.
  GuestAddr loadModule(const std::string& path, GuestAddr& attach);
  // The entry point answered attach: the module, or 0 when it answered 0
  // (the image goes when the run ends).
  GuestAddr attached(GuestAddr module, std::uint32_t answer);
  // One reference less (FreeLibrary): the entry point to run for process
  // detach when that was the last, else 0; false for no module of the guest's.
  bool release(GuestAddr module, GuestAddr& detach);
  // The module after its detach: its image goes when the run ends.
  void dropModule(GuestAddr module);
  // A module's export by name (the first image's too); 0: none.
  GuestAddr moduleExport(GuestAddr module, const std::string& name) const;
  // The file of the first image or of a further module; "" for none.
  std::string modulePath(GuestAddr module) const;
  std::size_t modulesLoaded() const { return modules_.size(); }
  // The runtime's errno of the guest's one thread (what _errno() answers).
  GuestAddr errnoWord() const { return errno_; }

  // Memory the guest reserves (VirtualAlloc): host pages below 4 GiB, zeroed,
  // stored to through the engine as the heap is. Freed memory goes when the
  // run ends. 0 when there is no room.
  GuestAddr reserve(std::uint32_t size);
  bool unreserve(GuestAddr address);

  // Calls a guest function with the host's convention (cdecl, or stdcall;
  // the stack is set up afresh for each call), with the guest's interrupt
  // flag set as asked (on by default). On a guest fault, a run past the
  // budget or an abort of the guest, returns 0 and sets fault() until the
  // next call.
  std::uint32_t call(GuestAddr fn, std::initializer_list<std::uint32_t> args, bool interruptsOn = true);
  std::uint32_t call(GuestAddr fn, const std::vector<std::uint32_t>& args, bool interruptsOn = true);
  const std::string& fault() const { return fault_; }
  // The guest's interrupt flag when the last call started and when it
  // returned: a driver entry must hand it back as it found it.
  bool enteredWithInterruptsOff() const { return enteredWithInterruptsOff_; }
  bool returnedWithInterruptsOff() const { return returnedWithInterruptsOff_; }
  bool faulted() const { return !fault_.empty(); }
  // Stops the run from inside a stand-in, as a fault with this text.
  void stop(const std::string& why);
  // Blocks of guest code (straight runs of instructions) a call may run.
  std::uint64_t blockBudget = 10'000'000;

  // Guest code written by the host after it may have run: the emulator's
  // translations of [address, address + size) are dropped.
  void codeChanged(GuestAddr address, std::uint32_t size);
  // Guest memory owned by the engine (zeroed, never freed before the engine).
  void* alloc(std::size_t size, std::size_t align = 16);
  // The guest heap behind the runtime's calloc/realloc/free.
  GuestAddr heapAlloc(std::uint32_t size);
  GuestAddr heapRealloc(GuestAddr p, std::uint32_t size);
  void heapFree(GuestAddr p);
  int heapLive() const { return heapLive_; }
  // Bytes of the guest heap handed out so far (it never shrinks).
  std::uint32_t heapUsed() const { return heapTop_ - heapBase_; }

  // Makes [address, address + size) usable by the guest if the host has it
  // mapped; false if any of it is not accessible.
  bool ensureMapped(GuestAddr address, std::uint32_t size, bool write);
  // Unmaps every host page mapped on the guest's demand (done before a call
  // whenever host memory below 4 GiB was released since the last one).
  void forgetHostPages();
  std::size_t hostPagesMapped() const { return lazy_.size(); }
  // A stand-in running on the host read (or wrote, after the fact)
  // [address, address + size) of guest memory: its bytes in a traced range
  // are recorded as byte accesses, as if the guest had made them.
  void hostTouched(GuestAddr address, std::uint32_t size, bool write);
  // A NUL-terminated guest string, or nullptr if it runs into memory the
  // guest cannot reach.
  const char* guestString(GuestAddr a);

  // Records every guest load and store in [begin, end) (empty: none), and
  // also in the ranges added with traceAlso. The memory hooks cover these
  // ranges only; with none, the guest runs without memory hooks.
  void traceRange(GuestAddr begin, GuestAddr end);
  void traceAlso(GuestAddr begin, GuestAddr end);
  // Off: the guest runs without the memory hooks and no access is recorded
  // until it is on again (the ranges stay). With any memory hook installed,
  // whatever its range, none of the guest's loads and stores takes the
  // emulator's fast path. Each switch drops the translated code.
  void traceOn(bool on);
  bool tracingOn() const { return tracingOn_; }
  std::vector<GuestAccess> accesses;
  bool keepAccesses = true;                          // append each to accesses
  std::function<void(const GuestAccess&)> onAccess;  // and/or hand each on
  // How often each import and each host stub ran since the last
  // clearCallCounts(), by name ("msvcrt.dll!memcpy", "IODrvHostInWord"),
  // only those that ran. Counting allocates nothing.
  std::map<std::string, std::uint32_t> callCounts() const;
  void clearCallCounts();
  // Guest stores to the stack, the guest heap and the image's writable data
  // so far: the engine makes each of them in a callback of the emulator
  // (loads from there are plain memory accesses). A store to other memory
  // the guest can write costs the emulator several times as much, with
  // allocations (iodrv-emu-costs); what a DLL call costs is mostly its
  // stores.
  std::uint64_t callbackStores() const { return callbackStores_; }
  // The guest's interrupt flag now (for stand-ins).
  bool interruptsOff();

  // Process attach/detach calls of the entry point that returned 1.
  int attachCount = 0;
  int detachCount = 0;

 private:
  struct Stub {
    std::string name;
    StandIn fn;
    int argBytes;
  };
  struct Import {
    std::string dll, name;
    int argBytes;
    StandIn fn;
  };
  // Memory the guest reads as plain memory and whose stores the engine
  // makes (mapWriteThrough), by guest address range.
  std::vector<std::pair<GuestAddr, GuestAddr>> writeThrough_;
  std::uint64_t callbackStores_ = 0;
  // One image's place: the first image's is in the members below, a further
  // module's in modules_.
  struct Image {
    std::string path;
    GuestAddr base = 0, entry = 0;
    std::uint32_t size = 0;
    void* host = nullptr;
    std::size_t hostSize = 0;
    bool relocated = false;
    std::map<std::string, GuestAddr> exports;
    int references = 0;
  };
  std::vector<Image> modules_;
  std::map<GuestAddr, std::size_t> reserved_;  // VirtualAlloc'd memory, by address, with its mapped size
  std::vector<Image> imagesAfterRun_;          // images whose pages go when the run ends
  std::vector<GuestAddr> freeAfterRun_;        // reserved memory that goes when the run ends
  std::string path_;
  GuestAddr errno_ = 0;
  Image swapImage(Image other);
  void dropImages();
  struct GuestCode {
    std::string name;
    GuestAddr begin, end;
    std::uint32_t* calls;
  };
  uc_struct* uc_ = nullptr;
  unsigned char* arena_ = nullptr;  // engine memory, pinned in the emulator
  std::size_t arenaSize_ = 0;
  std::size_t arenaUsed_ = 0;
  GuestAddr stackBase_ = 0, stackTop_ = 0, codeBase_ = 0, stopAddress_ = 0, returnStub_ = 0;
  bool returned_ = false;
  std::uint64_t blocksRun_ = 0;
  bool overBudget_ = false;
  std::uint32_t codeUsed_ = 0;
  // A deque: a stand-in running may add stubs (LoadLibraryA binding a
  // further DLL's imports), and the one running must stay where it is.
  std::deque<Stub> stubs_;
  std::vector<std::uint32_t> stubCalls_;  // beside stubs_
  std::uint32_t* guestCounters_ = nullptr;
  std::uint32_t guestCounterCount_ = 0;
  std::vector<GuestCode> guestCode_;
  std::map<std::string, Import> imports_;  // "dll!name", dll lower case
  std::map<std::string, GuestAddr> dataImports_;
  std::map<std::string, GuestAddr> exports_;
  GuestAddr imageBase_ = 0, entryPoint_ = 0;
  std::uint32_t imageSize_ = 0;
  void* imageHost_ = nullptr;
  std::size_t imageHostSize_ = 0;
  bool relocated_ = false;
  bool enteredWithInterruptsOff_ = false, returnedWithInterruptsOff_ = false;
  std::string error_, fault_;
  std::map<GuestAddr, std::uint32_t> lazy_;  // host pages mapped on demand, with their UC_PROT_*
  std::uint64_t releasesSeen_ = 0;
  GuestAddr traceBegin_ = 0, traceEnd_ = 0;
  std::vector<std::pair<GuestAddr, GuestAddr>> extraRanges_;
  std::vector<std::size_t> traceHooks_;
  bool tracingOn_ = true;
  bool inRun_ = false, dropAfterRun_ = false;
  GuestAddr heapBase_ = 0, heapTop_ = 0, heapEnd_ = 0;
  int heapLive_ = 0;
  std::map<GuestAddr, std::uint32_t> heapBlocks_;

  std::uint32_t call(GuestAddr fn, const std::uint32_t* args, std::size_t count, bool interruptsOn);
  void record(const GuestAccess& a);
  void setUpCpu();
  void* code(std::size_t size);
  int mapWriteThrough(GuestAddr at, std::size_t size);
  void forgetWriteThrough(GuestAddr at, std::size_t size);
  bool storeThrough(std::uint64_t address, int size, std::int64_t value);
  void retrace();
  void dropTranslations();
  bool ownMemory(GuestAddr page) const;
  std::string where(GuestAddr eip) const;
  bool mapImage(const pe::PeFile& pe);
  bool placeImage(GuestAddr preferred, std::size_t mapSize);
  bool mapIntoEmulator(const std::vector<bool>& dataPage);
  bool relocate(const pe::DataDirectory& relocs, std::uint32_t delta);
  bool bindImports(const pe::DataDirectory& imports);
  bool readExports(const pe::DataDirectory& exports);
  bool runEntry(std::uint32_t reason);
  void dropImage();
  bool tracing(GuestAddr a) const;
  friend struct EngineHooks;
};

// The Windows imports the mingw runtime and the drivers need, as stand-ins.
void provideWin32(Engine& e);

}  // namespace emu
