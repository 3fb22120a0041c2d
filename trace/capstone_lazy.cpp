// The disassembler library, loaded when the first page tracer opens its
// decoders, not when the program starts. Linked in, its relocations (some
// 77,000, `readelf -r`) were made at every start of iodrv-sim, touching
// hundreds of pages, also in the halvex runs and replays that never trace a
// window.
//
// These are the disassembler's entry points the tracer calls, with the
// library's own signatures; each forwards to the library's function, found
// once when the library is loaded. The first is cs_open, made outside any
// signal handler (by the tracer's constructor): the decoding in the fault
// handler only reads the pointers found then.
#include <capstone/capstone.h>

#include <cstdio>

#include "platform/lazy_library.h"

namespace {

struct Api : lazy::Library {
  Api() : lazy::Library("disassembler") {}
  bool loaded = false;
  decltype(&cs_open) open = nullptr;
  decltype(&cs_close) close = nullptr;
  decltype(&cs_option) option = nullptr;
  decltype(&cs_disasm) disasm = nullptr;
  decltype(&cs_free) free = nullptr;
  decltype(&cs_disasm_iter) disasm_iter = nullptr;
};

// Said once on standard error when the library cannot be had: the tracer
// then refuses every access it would have to decode.
Api load() {
  Api a;
  static const char* const kNames[] = {"libcapstone.so.4", "libcapstone.so", nullptr};
  a.loaded = a.load(kNames) && a.find("cs_open", a.open) && a.find("cs_close", a.close) &&
             a.find("cs_option", a.option) && a.find("cs_disasm", a.disasm) && a.find("cs_free", a.free) &&
             a.find("cs_disasm_iter", a.disasm_iter);
  if (!a.loaded) std::fprintf(stderr, "%s\n", a.why);
  return a;
}

// Loaded once, by the first caller (cs_open: no handle exists before it).
const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

// Without the library no handle opens: the tracer then has no decoder and
// refuses every access it would have to emulate, naming it.
cs_err cs_open(cs_arch arch, cs_mode mode, csh* handle) {
  const Api& a = api();
  return a.loaded ? a.open(arch, mode, handle) : CS_ERR_MEM;
}
cs_err cs_close(csh* handle) {
  const Api& a = api();
  return a.loaded ? a.close(handle) : CS_ERR_CSH;
}
cs_err cs_option(csh handle, cs_opt_type type, size_t value) {
  const Api& a = api();
  return a.loaded ? a.option(handle, type, value) : CS_ERR_CSH;
}
size_t cs_disasm(csh handle, const uint8_t* code, size_t size, uint64_t address, size_t count, cs_insn** insn) {
  const Api& a = api();
  return a.loaded ? a.disasm(handle, code, size, address, count, insn) : 0;
}
void cs_free(cs_insn* insn, size_t count) {
  const Api& a = api();
  if (a.loaded) a.free(insn, count);
}
bool cs_disasm_iter(csh handle, const uint8_t** code, size_t* size, uint64_t* address, cs_insn* insn) {
  const Api& a = api();
  return a.loaded && a.disasm_iter(handle, code, size, address, insn);
}

}  // extern "C"
