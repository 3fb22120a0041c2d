// LoadedDriver's choice at load, and the native library reached through a
// table in host memory.
#include "loaded_driver.h"

#include <utility>

namespace {

// The native library (.so): the host's table against a guard page, every
// entry called through the word the driver wrote there.
class NativeDriver final : public TableDriver {
 public:
  // The table memory is exactly one IODrvFunctionTable, placed against the guard page on the given
  // edge. The library is opened at construction, and whether that worked is read later through
  // loaded() and error().
  NativeDriver(const std::string& path, SimHost& host, GuardedMemory::Edge edge, bool global)
      : host_(host), tableMemory_(sizeof(IODrvFunctionTable), edge), lib_(std::make_unique<DriverLib>(path, global)) {}
  // A library that is not loaded, with the reason.
  NativeDriver(std::string refused, SimHost& host)
      : host_(host), tableMemory_(sizeof(IODrvFunctionTable)), refused_(std::move(refused)) {}

  // Only true when a library object exists and its handle opened; the refusing constructor leaves
  // lib_ null, so that driver reports not loaded.
  bool loaded() const override { return lib_ != nullptr && lib_->loaded(); }
  // Without a library, the reason given at construction is the error.
  std::string error() const override { return lib_ != nullptr ? lib_->error() : refused_; }
  // Native calls run on no emulated CPU, so the fault string is always empty.
  std::string fault() const override { return ""; }
  DllDriver* dll() override { return nullptr; }

  // The address of the guarded table goes to the library's init, so the driver fills its entries
  // in place. With no library nothing is called and the result is 0.
  std::int32_t init() override { return lib_ != nullptr ? lib_->init(host_, &table_) : 0; }
  std::int32_t fctInit() override {
    // The services are static and write into whichever SimHost is current, so a host made later
    // would otherwise receive this driver's prints and port records.
    host_.makeCurrent();
    return lib_ != nullptr ? lib_->fctInit() : 0;
  }

  // Words are addressed by the host's byte offset through tableWord rather than by struct member.
  IODrvWord word(std::size_t n) override { return tableWord(table_, n); }
  void setWord(std::size_t n, IODrvWord v) override { tableWord(table_, n) = v; }
  IODrvWord wordAddress(std::size_t n) override { return reinterpret_cast<IODrvWord>(&tableWord(table_, n)); }
  // A native table holds plain function pointers, so the symbol's own address is the word. The
  // result is 0 when nothing is loaded or dlsym finds no such name.
  IODrvWord exportAddress(const char* name) override {
    return lib_ != nullptr ? reinterpret_cast<IODrvWord>(lib_->symbol(name)) : 0;
  }
  // A native function pointer is already a valid table word, so the argument count is not used
  // here.
  IODrvWord hostEntry(void* fn, int) override { return reinterpret_cast<IODrvWord>(fn); }
  // Native code receives host pointers unchanged, so the pointer itself is what the driver saw.
  const void* seen(const void* p) const override { return p; }

  // From here on, each entry calls straight through the pointer the driver wrote into the table,
  // with the arguments unchanged.
  std::int32_t IODrvFctExit() override { return table_.IODrvFctExit(); }
  std::int32_t IODrvFctGetId(IODrvSWord* p) override { return table_.IODrvFctGetId(p); }
  std::int32_t IODrvFctGetVersion(const char** pp) override { return table_.IODrvFctGetVersion(pp); }
  std::int32_t IODrvFctGetDescription(char* b, std::uint32_t n) override { return table_.IODrvFctGetDescription(b, n); }
  std::int32_t IODrvFctGetModuleName(char* b) override { return table_.IODrvFctGetModuleName(b); }
  std::int32_t IODrvFctGetDeviceFlags(std::uint32_t d) override { return table_.IODrvFctGetDeviceFlags(d); }
  std::int32_t IODrvFctGetIORange(IODrvWord* o, IODrvWord* s) override { return table_.IODrvFctGetIORange(o, s); }
  std::int32_t IODrvFctStartConfigureIONet(std::uint32_t d) override { return table_.IODrvFctStartConfigureIONet(d); }
  std::int32_t IODrvFctConfigureIONet(std::uint32_t d, void* pccm, std::uint32_t param) override {
    return table_.IODrvFctConfigureIONet(d, pccm, param);
  }
  std::int32_t IODrvFctDoneConfigureIONet(std::uint32_t d) override { return table_.IODrvFctDoneConfigureIONet(d); }
  std::int32_t IODrvFctConfigureModule(std::int32_t i, const ModConfData* p, std::uint32_t d) override {
    return table_.IODrvFctConfigureModule(i, p, d);
  }
  std::int32_t IODrvFctConfigureDevice(const BusDesc* p, std::uint32_t d) override {
    return table_.IODrvFctConfigureDevice(p, d);
  }
  std::int32_t IODrvFctStartWriteOutputs(std::uint32_t d) override { return table_.IODrvFctStartWriteOutputs(d); }
  std::int32_t IODrvFctWriteOutputs(std::uint32_t a, std::int32_t n, const std::uint8_t* p, std::uint32_t d) override {
    return table_.IODrvFctWriteOutputs(a, n, p, d);
  }
  std::int32_t IODrvFctDoneWriteOutputs(std::uint32_t d) override { return table_.IODrvFctDoneWriteOutputs(d); }
  std::int32_t IODrvFctStartReadInputs(std::uint32_t d) override { return table_.IODrvFctStartReadInputs(d); }
  std::int32_t IODrvFctReadInputs(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t d) override {
    return table_.IODrvFctReadInputs(a, n, p, d);
  }
  std::int32_t IODrvFctDoneReadInputs(std::uint32_t d) override { return table_.IODrvFctDoneReadInputs(d); }
  void* IODrvFctGetExtRefTable() override { return table_.IODrvFctGetExtRefTable(); }
  std::int32_t IODrvFctLibReserved() override { return table_.IODrvFctLibReserved(); }
  std::int32_t IODrvFctLibGetState() override { return table_.IODrvFctLibGetState(); }
  bool IODrvFctGetRevision(std::uint32_t* r, std::uint32_t* b) override { return table_.IODrvFctGetRevision(r, b); }

 private:
  SimHost& host_;
  GuardedMemory tableMemory_;
  // Members are built in declaration order, so this reference binds only after tableMemory_ exists
  // and points into its guarded block; declaring it above tableMemory_ would bind it to memory not
  // yet built.
  IODrvFunctionTable& table_ = *tableMemory_.as<IODrvFunctionTable>();
  std::unique_ptr<DriverLib> lib_;
  std::string refused_;
};

// The suffix test is case-sensitive: "x.dll" counts, while "X.DLL" and a bare ".dll" (length 4,
// not more than 4) do not.
bool namesADll(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".dll") == 0; }

}  // namespace

// host is a member built before this body runs, so its services are filled and it is current when
// the driver is created.
LoadedDriver::LoadedDriver(const std::string& path, GuardedMemory::Edge edge, bool global) {
  if (!namesADll(path)) {
    // Every other name, including one ending in ".DLL" in capitals, is opened natively with
    // dlopen.
    driver_ = std::make_unique<NativeDriver>(path, host, edge, global);
    return;
  }
#if IODRV_HAVE_EMU
  // With the emulator built, a .dll goes to loadDll together with the afterDllCall member.
  driver_ = loadDll(path, host, afterDllCall);
#else
  // Without the emulator the driver object still exists but never loads: error() returns this
  // message, and init and fctInit return 0.
  driver_ = std::make_unique<NativeDriver>(path + ": this build runs no DLLs (it has no i386 emulator)", host);
#endif
}
