// The i386 emulator library, loaded when the first engine opens, not when
// the program starts. It is large (about 19 MB, over a hundred thousand
// relocations): linked in, every run of iodrv-sim paid some 20 ms of start-up
// for it, also the native runs and replays that never start an engine.
//
// These are the emulator's entry points the engine calls, with the
// library's own signatures; each forwards to the library's function, found
// once when the library is loaded. The program is not linked against the
// library, so these are the only definitions it sees.
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <cstdio>

#include "platform/lazy_library.h"

namespace {

struct Api : lazy::Library {
  Api() : lazy::Library("emulator") {}
  bool loaded = false;
  decltype(&uc_open) open = nullptr;
  decltype(&uc_close) close = nullptr;
  decltype(&uc_strerror) strerror = nullptr;
  decltype(&uc_reg_write) reg_write = nullptr;
  decltype(&uc_reg_read) reg_read = nullptr;
  decltype(&uc_reg_write_batch) reg_write_batch = nullptr;
  decltype(&uc_reg_read_batch) reg_read_batch = nullptr;
  decltype(&uc_mem_write) mem_write = nullptr;
  decltype(&uc_mem_read) mem_read = nullptr;
  decltype(&uc_emu_start) emu_start = nullptr;
  decltype(&uc_emu_stop) emu_stop = nullptr;
  decltype(&uc_hook_add) hook_add = nullptr;
  decltype(&uc_hook_del) hook_del = nullptr;
  decltype(&uc_mem_map_ptr) mem_map_ptr = nullptr;
  decltype(&uc_mmio_map) mmio_map = nullptr;
  decltype(&uc_mem_unmap) mem_unmap = nullptr;
  decltype(&uc_mem_protect) mem_protect = nullptr;
  decltype(&uc_ctl) ctl = nullptr;
};

Api load() {
  Api a;
  static const char* const kNames[] = {"libunicorn.so.2", "libunicorn.so", nullptr};
  if (!a.load(kNames)) return a;
  a.loaded = a.find("uc_open", a.open) && a.find("uc_close", a.close) && a.find("uc_strerror", a.strerror) &&
             a.find("uc_reg_write", a.reg_write) && a.find("uc_reg_read", a.reg_read) &&
             a.find("uc_reg_write_batch", a.reg_write_batch) && a.find("uc_reg_read_batch", a.reg_read_batch) &&
             a.find("uc_mem_write", a.mem_write) && a.find("uc_mem_read", a.mem_read) &&
             a.find("uc_emu_start", a.emu_start) && a.find("uc_emu_stop", a.emu_stop) &&
             a.find("uc_hook_add", a.hook_add) && a.find("uc_hook_del", a.hook_del) &&
             a.find("uc_mem_map_ptr", a.mem_map_ptr) && a.find("uc_mmio_map", a.mmio_map) &&
             a.find("uc_mem_unmap", a.mem_unmap) && a.find("uc_mem_protect", a.mem_protect) && a.find("uc_ctl", a.ctl);
  return a;
}

// Loaded once, by the first caller (uc_open: no engine exists before it).
const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
  const Api& a = api();
  if (!a.loaded) {
    std::fprintf(stderr, "%s\n", a.why);
    return UC_ERR_HANDLE;
  }
  return a.open(arch, mode, uc);
}
uc_err uc_close(uc_engine* uc) { return api().close(uc); }
const char* uc_strerror(uc_err code) {
  const Api& a = api();
  return a.loaded ? a.strerror(code) : a.why;
}
uc_err uc_reg_write(uc_engine* uc, int regid, const void* value) { return api().reg_write(uc, regid, value); }
uc_err uc_reg_read(uc_engine* uc, int regid, void* value) { return api().reg_read(uc, regid, value); }
uc_err uc_reg_write_batch(uc_engine* uc, int* regs, void* const* vals, int count) {
  return api().reg_write_batch(uc, regs, vals, count);
}
uc_err uc_reg_read_batch(uc_engine* uc, int* regs, void** vals, int count) {
  return api().reg_read_batch(uc, regs, vals, count);
}
uc_err uc_mem_write(uc_engine* uc, uint64_t address, const void* bytes, size_t size) {
  return api().mem_write(uc, address, bytes, size);
}
uc_err uc_mem_read(uc_engine* uc, uint64_t address, void* bytes, size_t size) {
  return api().mem_read(uc, address, bytes, size);
}
uc_err uc_emu_start(uc_engine* uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count) {
  return api().emu_start(uc, begin, until, timeout, count);
}
uc_err uc_emu_stop(uc_engine* uc) { return api().emu_stop(uc); }
// The hooks that take further arguments (an instruction's or an opcode's)
// are not forwarded: the engine adds none of them.
uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback, void* user_data, uint64_t begin, uint64_t end,
                   ...) {
  if ((type & (UC_HOOK_INSN | UC_HOOK_TCG_OPCODE)) != 0) return UC_ERR_ARG;
  return api().hook_add(uc, hh, type, callback, user_data, begin, end);
}
uc_err uc_hook_del(uc_engine* uc, uc_hook hh) { return api().hook_del(uc, hh); }
uc_err uc_mem_map_ptr(uc_engine* uc, uint64_t address, size_t size, uint32_t perms, void* ptr) {
  return api().mem_map_ptr(uc, address, size, perms, ptr);
}
uc_err uc_mmio_map(uc_engine* uc, uint64_t address, size_t size, uc_cb_mmio_read_t read_cb, void* user_data_read,
                   uc_cb_mmio_write_t write_cb, void* user_data_write) {
  return api().mmio_map(uc, address, size, read_cb, user_data_read, write_cb, user_data_write);
}
uc_err uc_mem_unmap(uc_engine* uc, uint64_t address, size_t size) { return api().mem_unmap(uc, address, size); }
uc_err uc_mem_protect(uc_engine* uc, uint64_t address, size_t size, uint32_t perms) {
  return api().mem_protect(uc, address, size, perms);
}
// Of the controls, the one the engine uses: dropping the translated code of
// a range the guest's code was written into (two addresses follow).
uc_err uc_ctl(uc_engine* uc, uc_control_type control, ...) {
  if (control != UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2)) return UC_ERR_ARG;
  std::va_list ap;
  va_start(ap, control);
  const uint64_t begin = va_arg(ap, uint64_t), end = va_arg(ap, uint64_t);
  va_end(ap);
  return api().ctl(uc, control, begin, end);
}

}  // extern "C"
