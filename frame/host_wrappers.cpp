/*
 * Turns each slot of the host's service table into an ordinary function the drivers can call.
 * Every wrapper hands callSlot its slot's member pointer, a default answer and its narrowed
 * arguments. callSlot reads g_pHostServices through hostSlot on every call, casts the slot to the
 * host function type, and either calls it or returns the default. That global is the only shared
 * state and is never cached, so no call order is needed: before a table exists, each wrapper just
 * returns its default.
 */
#include "host_wrappers.h"

#include <type_traits>

#include "frame_state.h"

namespace {

// Copies the global into a local first, so the null test and the member read use the same pointer.
// The member pointer lets this one function read any field with that field's own type.
template <class Slot>
Slot hostSlot(Slot IODrvHostServices::*member) {
  const IODrvHostServices* services = g_pHostServices;
  return services == nullptr ? nullptr : services->*member;
}

// The default of a slot whose wrapper returns nothing.
struct Nothing {};
// Only the type of this value matters: passing it as ifEmpty selects callSlot's void branch.
constexpr Nothing nothing{};

// What a wrapper answers once the host's function has run: its result, or
// 1 (true) whatever the host returned.
enum class Answer { HostResult, One };

// The one step of every wrapper: read the slot afresh; when the host left it
// empty (or has handed over no table yet) answer ifEmpty and call nothing;
// otherwise call it as the host function type Fn (the slot's own type by
// default) with the arguments as the wrapper narrowed them, and answer as
// the slot's shape says. An 8-bit result comes back as the signed byte the
// host returned, which the wrapper's wider result type extends with its sign.
template <class Fn = void, Answer answer = Answer::HostResult, class Slot, class Default, class... A>
auto callSlot(Slot IODrvHostServices::*member, Default ifEmpty, A... args) {
  using F = std::conditional_t<std::is_void_v<Fn>, Slot, Fn>;
  // F is Fn when a wrapper names one, and otherwise the slot's own type. For the eight typed slots
  // the cast changes nothing; for a placeholder it yields the IODrvHostSvcFn typedef.
  const auto fn = reinterpret_cast<F>(hostSlot(member));
  using HostResult = decltype(fn(args...));
  // For void slots, the call happens only when the slot is filled, and nothing is returned either
  // way.
  if constexpr (std::is_same_v<Default, Nothing>) {
    if (fn != nullptr) fn(args...);
  } else if constexpr (answer == Answer::One) {
    if (fn == nullptr) return ifEmpty;
    fn(args...);
    return static_cast<Default>(1);
  } else {
    // ifEmpty is cast to the host's result type so both returns share one deduced type. For
    // IODrvHostSvc052 the -1 becomes std::int8_t -1, which the wrapper widens back to -1; for
    // IODrvHostFileOpen the 0 becomes an IODrvWord 0.
    if (fn == nullptr) return static_cast<HostResult>(ifEmpty);
    return fn(args...);
  }
}

// The 8- and 16-bit arguments: only their low bits reach the host.
std::uint8_t low8(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
// low8(0x1FF) is 0xFF and low16(0x12345) is 0x2345; the higher bits are dropped without any check.
std::uint16_t low16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

// Every print passes through here. The va_list is handed on unchanged, and when pfnPrint is empty
// it is never read.
void hostPrintV(const char* pszFormat, va_list args) {
  callSlot(&IODrvHostServices::pfnPrint, nothing, pszFormat, args);
}

// Not format-checked: the text is passed as the format with no arguments.
void hostPrintUnchecked(const char* pszFormat, ...) {
  // Only the format is passed, so the list that va_start opens holds no arguments for the host.
  va_list args;
  va_start(args, pszFormat);
  hostPrintV(pszFormat, args);
  va_end(args);
}

}  // namespace

// The header's printf attribute lets GCC check the format against the arguments at each call site;
// this body only packs them for hostPrintV.
void IODrvHostPrint(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  hostPrintV(pszFormat, args);
  va_end(args);
}

// Goes through hostPrintUnchecked, which carries no format attribute, so text that is not a
// literal compiles without a format warning.
void IODrvHostPrintText(const char* pszText) { hostPrintUnchecked(pszText); }

IODrvSWord IODrvHostFileGetSize(const char* pszName) {
  return callSlot(&IODrvHostServices::pfnFileGetSize, -1, pszName);
}
// Defaults to 0 rather than -1 because the result is an unsigned handle word.
IODrvWord IODrvHostFileOpen(const char* pszName, const char* pszMode) {
  return callSlot(&IODrvHostServices::pfnFileOpen, 0, pszName, pszMode);
}
IODrvSWord IODrvHostFileRead(IODrvWord hFile, void* pBuffer, IODrvWord ulCount) {
  return callSlot(&IODrvHostServices::pfnFileRead, -1, hFile, pBuffer, ulCount);
}
IODrvSWord IODrvHostFileClose(IODrvWord hFile) { return callSlot(&IODrvHostServices::pfnFileClose, -1, hFile); }
// callSlot yields the slot's IODrvSWord, or 0 when the slot is empty; the cast fixes the result as
// std::int32_t, the signature of the access slots.
std::int32_t IODrvHostInWord(std::uint32_t ulPort) {
  return static_cast<std::int32_t>(callSlot(&IODrvHostServices::pfnInWord, 0, ulPort));
}
// Only the low 16 bits of ulValue reach the host; OutDword below passes all 32 bits.
IODrvSWord IODrvHostOutWord(std::uint32_t ulPort, std::uint32_t ulValue) {
  return callSlot(&IODrvHostServices::pfnOutWord, 0, ulPort, low16(ulValue));
}
IODrvSWord IODrvHostOutDword(std::uint32_t ulPort, std::uint32_t ulValue) {
  return callSlot(&IODrvHostServices::pfnOutDword, 0, ulPort, ulValue);
}

// The slots neither driver calls, each with the shape its typedef and
// default give.
std::int32_t IODrvHostSvc004(void) {
  // Answer::One gives 1 once the host function has run and 0 when the slot is empty.
  return callSlot<IODrvHostSvcFn004, Answer::One>(&IODrvHostServices::pfnSlot004, 0);
}
IODrvSWord IODrvHostSvc048(IODrvWord a0, std::uint32_t a1, IODrvWord a2, IODrvWord a3, IODrvWord a4) {
  // a1 is cut to its low byte before the call, matching the typedef's std::uint8_t parameter.
  return callSlot<IODrvHostSvcFn048>(&IODrvHostServices::pfnSlot048, -1, a0, low8(a1), a2, a3, a4);
}
std::int32_t IODrvHostSvc052(IODrvWord a0) {
  // The slot returns std::int8_t, which is sign-extended here: a host byte of 0xFF gives -1 and
  // 0x7F gives 127. An empty slot's -1 therefore looks the same as a host answer of 0xFF.
  return callSlot<IODrvHostSvcFn052>(&IODrvHostServices::pfnSlot052, -1, a0);
}
std::int32_t IODrvHostSvc056(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn056, Answer::One>(&IODrvHostServices::pfnSlot056, -1, a0);
}
std::int32_t IODrvHostSvc060(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn060, Answer::One>(&IODrvHostServices::pfnSlot060, -1, a0, a1);
}
std::int32_t IODrvHostSvc064(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn064>(&IODrvHostServices::pfnSlot064, -1, a0);
}
std::int32_t IODrvHostSvc068(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn068>(&IODrvHostServices::pfnSlot068, -1, a0);
}
IODrvSWord IODrvHostSvc084(IODrvWord a0, IODrvWord a1, IODrvWord a2) {
  return callSlot<IODrvHostSvcFn084>(&IODrvHostServices::pfnSlot084, -1, a0, a1, a2);
}
bool IODrvHostSvc096(IODrvWord a0, IODrvWord a1) {
  // When a0 is 0 the expression short-circuits: the slot is neither read nor called, and the
  // answer is false. Otherwise the answer is true once the host has run, and false for an empty
  // slot.
  return a0 != 0 && callSlot<IODrvHostSvcFn096, Answer::One>(&IODrvHostServices::pfnSlot096, false, a0, a1);
}
IODrvSWord IODrvHostSvc100(IODrvWord a0) { return callSlot<IODrvHostSvcFn100>(&IODrvHostServices::pfnSlot100, 0, a0); }
void IODrvHostSvc104(IODrvWord a0, std::uint32_t a1) {
  // A void slot with a byte argument: a1 keeps only its low 8 bits.
  callSlot<IODrvHostSvcFn104>(&IODrvHostServices::pfnSlot104, nothing, a0, low8(a1));
}
IODrvSWord IODrvHostSvc112(IODrvWord a0) { return callSlot<IODrvHostSvcFn112>(&IODrvHostServices::pfnSlot112, 0, a0); }
IODrvSWord IODrvHostSvc116(IODrvWord a0) { return callSlot<IODrvHostSvcFn116>(&IODrvHostServices::pfnSlot116, 0, a0); }
IODrvSWord IODrvHostSvc120(IODrvWord a0) { return callSlot<IODrvHostSvcFn120>(&IODrvHostServices::pfnSlot120, 0, a0); }
IODrvSWord IODrvHostSvc124(void) { return callSlot<IODrvHostSvcFn124>(&IODrvHostServices::pfnSlot124, 0); }
IODrvSWord IODrvHostSvc128(IODrvWord a0) { return callSlot<IODrvHostSvcFn128>(&IODrvHostServices::pfnSlot128, 0, a0); }
IODrvSWord IODrvHostSvc132(void) { return callSlot<IODrvHostSvcFn132>(&IODrvHostServices::pfnSlot132, 0); }
IODrvSWord IODrvHostSvc136(IODrvWord a0, IODrvWord a1, IODrvWord a2) {
  return callSlot<IODrvHostSvcFn136>(&IODrvHostServices::pfnSlot136, 0, a0, a1, a2);
}
IODrvSWord IODrvHostSvc140(IODrvWord a0) { return callSlot<IODrvHostSvcFn140>(&IODrvHostServices::pfnSlot140, 0, a0); }
IODrvSWord IODrvHostSvc144(IODrvWord a0) { return callSlot<IODrvHostSvcFn144>(&IODrvHostServices::pfnSlot144, 0, a0); }
IODrvSWord IODrvHostSvc152(IODrvWord a0) { return callSlot<IODrvHostSvcFn152>(&IODrvHostServices::pfnSlot152, 0, a0); }
IODrvSWord IODrvHostSvc156(IODrvWord a0, std::uint32_t a1) {
  return callSlot<IODrvHostSvcFn156>(&IODrvHostServices::pfnSlot156, 0, a0, low8(a1));
}
IODrvSWord IODrvHostSvc168(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn168>(&IODrvHostServices::pfnSlot168, 0, a0, a1);
}
IODrvSWord IODrvHostSvc196(std::uint32_t a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn196>(&IODrvHostServices::pfnSlot196, 0, low16(a0), a1);
}
IODrvSWord IODrvHostSvc200(std::uint32_t a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn200>(&IODrvHostServices::pfnSlot200, 0, low16(a0), a1);
}
void IODrvHostSvc212(IODrvWord a0, IODrvWord a1, IODrvWord a2, IODrvWord a3) {
  callSlot<IODrvHostSvcFn212>(&IODrvHostServices::pfnSlot212, nothing, a0, a1, a2, a3);
}
IODrvSWord IODrvHostSvc296(IODrvWord a0) { return callSlot<IODrvHostSvcFn296>(&IODrvHostServices::pfnSlot296, 0, a0); }
// Unlike the byte-result slots from 308 to 344, this one defaults to 0 when empty; a byte from the
// host is still sign-extended.
std::int32_t IODrvHostSvc300(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn300>(&IODrvHostServices::pfnSlot300, 0, a0, a1);
}
std::int32_t IODrvHostSvc308(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn308>(&IODrvHostServices::pfnSlot308, -1, a0);
}
std::int32_t IODrvHostSvc312(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn312>(&IODrvHostServices::pfnSlot312, -1, a0, a1);
}
std::int32_t IODrvHostSvc316(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn316>(&IODrvHostServices::pfnSlot316, -1, a0, a1);
}
IODrvSWord IODrvHostSvc320(IODrvWord a0) { return callSlot<IODrvHostSvcFn320>(&IODrvHostServices::pfnSlot320, -1, a0); }
std::int32_t IODrvHostSvc328(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn328>(&IODrvHostServices::pfnSlot328, -1, a0);
}
IODrvSWord IODrvHostSvc332(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn332>(&IODrvHostServices::pfnSlot332, -1, a0, a1);
}
IODrvSWord IODrvHostSvc336(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn336>(&IODrvHostServices::pfnSlot336, -1, a0, a1);
}
std::int32_t IODrvHostSvc340(IODrvWord a0, IODrvWord a1) {
  return callSlot<IODrvHostSvcFn340>(&IODrvHostServices::pfnSlot340, -1, a0, a1);
}
std::int32_t IODrvHostSvc344(IODrvWord a0, IODrvWord a1, IODrvWord a2) {
  return callSlot<IODrvHostSvcFn344>(&IODrvHostServices::pfnSlot344, -1, a0, a1, a2);
}
std::int32_t IODrvHostSvc348(IODrvWord a0) {
  return callSlot<IODrvHostSvcFn348>(&IODrvHostServices::pfnSlot348, 0, a0);
}
IODrvSWord IODrvHostSvc352(void) { return callSlot<IODrvHostSvcFn352>(&IODrvHostServices::pfnSlot352, 0); }
IODrvSWord IODrvHostSvc360(IODrvWord a0) { return callSlot<IODrvHostSvcFn360>(&IODrvHostServices::pfnSlot360, 0, a0); }
IODrvSWord IODrvHostSvc364(IODrvWord a0) { return callSlot<IODrvHostSvcFn364>(&IODrvHostServices::pfnSlot364, 0, a0); }
IODrvSWord IODrvHostSvc368(IODrvWord a0) { return callSlot<IODrvHostSvcFn368>(&IODrvHostServices::pfnSlot368, 0, a0); }
IODrvSWord IODrvHostSvc372(std::uint32_t a0) {
  return callSlot<IODrvHostSvcFn372>(&IODrvHostServices::pfnSlot372, 0, low16(a0));
}
std::int32_t IODrvHostSvc388(IODrvWord a0, IODrvWord a1, IODrvWord a2, IODrvWord a3) {
  return callSlot<IODrvHostSvcFn388, Answer::One>(&IODrvHostServices::pfnSlot388, 0, a0, a1, a2, a3);
}
IODrvSWord IODrvHostSvc392(void) { return callSlot<IODrvHostSvcFn392>(&IODrvHostServices::pfnSlot392, 0); }
IODrvSWord IODrvHostSvc396(IODrvWord a0) { return callSlot<IODrvHostSvcFn396>(&IODrvHostServices::pfnSlot396, 0, a0); }
IODrvSWord IODrvHostSvc400(std::uint32_t a0) {
  return callSlot<IODrvHostSvcFn400>(&IODrvHostServices::pfnSlot400, 0, low16(a0));
}
void IODrvHostSvc420(IODrvWord a0) {
  // A zero a0 skips the call entirely, so the slot is not even read.
  if (a0 != 0) callSlot<IODrvHostSvcFn420>(&IODrvHostServices::pfnSlot420, nothing, a0);
}
