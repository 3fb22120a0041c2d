// printf formatting of a guest's format text and 32-bit argument list, as
// the 32-bit host formats what a driver hands its print service.
#pragma once

#include <string>

#include "pe_engine.h"

namespace emu {

// fmt and args are guest addresses; args points at the first argument (an
// i386 va_list). Integers and pointers are 4 bytes, %ll and %I64 8, doubles 8.
std::string formatGuest(Engine& e, GuestAddr fmt, GuestAddr args);

} // namespace emu
