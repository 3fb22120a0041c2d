/*
 * Expands a printf-style format string held in guest memory, taking its arguments from a guest
 * argument list, into a host string. Each directive's flags, width, precision and conversion are
 * rebuilt as a host format. It is then filled by snprintf with a value that GuestArgs reads in
 * order from the argument list. Formatting stops early when an argument cannot be mapped.
 */
#include "guest_format.h"

#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Reads arguments one after another from `at`, each the size of the requested type, so a double
// takes 8 octets and an int 4. An unmappable read clears `ok` and yields zero, which ends the loop
// in formatGuest.
struct GuestArgs {
  Engine& e;
  GuestAddr at;
  bool ok = true;
  template <class T>
  T next() {
    T v{};
    if (!e.ensureMapped(at, sizeof v, false)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, hostPtr(at), sizeof v);
    e.hostTouched(at, sizeof v, false);
    at += sizeof v;
    return v;
  }
};

template <class T>
void append(std::string& out, const std::string& directive, T value) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
  // When snprintf reports more than the buffer holds, only the 511 octets it wrote are appended.
  if (n > 0) out.append(buf, static_cast<std::size_t>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

} // namespace

std::string formatGuest(Engine& e, GuestAddr fmtAddr, GuestAddr argsAddr) {
  const char* fmt = e.guestString(fmtAddr);
  if (fmt == nullptr) return "(unreadable format)";
  GuestArgs args{e, argsAddr};
  std::string out;
  for (const char* p = fmt; *p != '\0' && args.ok; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    std::string directive = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) directive += *p++;
    auto number = [&] {
      if (*p == '*') {
        // A '*' width or precision consumes a 32-bit argument read as signed, so a negative width
        // becomes a '-' in the directive.
        directive += std::to_string(static_cast<std::int32_t>(args.next<std::uint32_t>()));
        ++p;
      }
      while (*p >= '0' && *p <= '9') directive += *p++;
    };
    number();
    if (*p == '.') {
      directive += *p++;
      number();
    }
    int longs = 0;
    // Length modifiers are dropped from the directive. Two 'l's or "I64" select a 64-bit argument,
    // so "%llx" reads 8 octets and "%lx" reads 4.
    while (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'I' || *p == '6' || *p == '4') {
      if (*p == 'l') ++longs;
      if (*p == 'I' && p[1] == '6' && p[2] == '4') longs = 2;
      ++p;
    }
    const char conv = *p;
    // A format that ends inside a directive drops that partial directive.
    if (conv == '\0') break;
    switch (conv) {
      case 'd':
      case 'i':
        if (longs >= 2)
          append(out, directive + "lld", static_cast<long long>(args.next<std::int64_t>()));
        else
          append(out, directive + "d", static_cast<int>(args.next<std::int32_t>()));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs >= 2)
          append(out, directive + "ll" + conv, static_cast<unsigned long long>(args.next<std::uint64_t>()));
        else
          append(out, directive + conv, static_cast<unsigned>(args.next<std::uint32_t>()));
        break;
      case 'c':
        append(out, directive + "c", static_cast<int>(args.next<std::uint32_t>()));
        break;
      case 'p':
        append(out, directive + "p", hostPtr(args.next<std::uint32_t>()));
        break;
      case 's': {
        const GuestAddr s = args.next<std::uint32_t>();
        const char* str = s == 0 ? nullptr : e.guestString(s);
        append(out, directive + "s", s == 0 ? "(null)" : str == nullptr ? "(unreadable)" : str);
        break;
      }
      case 'f':
      case 'e':
      case 'g':
      case 'E':
      case 'G':
        append(out, directive + conv, args.next<double>());
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown conversion is copied as written and consumes no argument.
        out += directive + conv;
    }
  }
  return out;
}

} // namespace emu
