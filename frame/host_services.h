// IODrvHostServices: the host's table of service functions, one 4-byte slot
// each on the host's 32-bit build (pointer-wide elsewhere, see iodrv_abi.h).
// The drivers only read it, through the wrappers in host_wrappers.h, which
// read the slot anew on every call so a slot the host fills late is used.
#pragma once

#include <cstdarg>

#include "iodrv_abi.h"

extern "C" {
// Every slot the drivers leave unnamed has this one type. Each therefore takes one function
// pointer's width, and the named slots after it keep their places. host_wrappers.cpp casts such a
// slot to the matching IODrvHostSvcFn typedef before calling it.
typedef void(IODRV_CALL* IODrvHostSlot)(void); // a slot the drivers do not call by name
// The handle comes back as an unsigned word, and IODrvHostFileOpen answers 0 when this slot is
// empty or no table has been handed over yet.
typedef IODrvWord(IODRV_CALL* PFN_IODrvHostFileOpen)(const char* pszName, const char* pszMode);
// Close and read return signed words, and their wrappers answer -1 when the slot is empty.
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostFileClose)(IODrvWord hFile);
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostFileRead)(IODrvWord hFile, void* pBuffer, IODrvWord ulCount);
// The port goes in as a full word and the result comes back signed. IODrvHostInWord casts it to
// std::int32_t and answers 0 for an empty slot.
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostInWord)(IODrvWord ulPort);
// Unlike pfnOutDword, the value here is a 16-bit parameter: IODrvHostOutWord keeps only the low
// half of its 32-bit argument, so 0x0001ABCD reaches the host as 0xABCD.
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostOutWord)(IODrvWord ulPort, std::uint16_t usValue);
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostOutDword)(IODrvWord ulPort, IODrvWord ulValue);
// The host receives a va_list rather than variadic arguments, so a wrapper can take its own ...
// list, open it with va_start and forward it once; the host does the formatting.
typedef void(IODRV_CALL* PFN_IODrvHostPrint)(const char* pszFormat, va_list args);
// Looks the size up by file name rather than by an open handle, so no pfnFileOpen is needed first;
// its wrapper answers -1 when the slot is empty.
typedef IODrvSWord(IODRV_CALL* PFN_IODrvHostFileGetSize)(const char* pszName);
}

// The order of the members is the host's layout: 106 slots, eight with typed names and the rest
// placeholders. Adding, removing or reordering any member shifts every later offset, and the
// IODRV_CHECK_SLOT asserts below then fail at compile time.
struct IODrvHostServices {
  IODrvHostSlot pfnSlot000; // 0
  IODrvHostSlot pfnSlot004; // 4
  IODrvHostSlot pfnSlot008; // 8
  IODrvHostSlot pfnSlot012; // 12
  IODrvHostSlot pfnSlot016; // 16
  IODrvHostSlot pfnSlot020; // 20
  IODrvHostSlot pfnSlot024; // 24
  IODrvHostSlot pfnSlot028; // 28
  IODrvHostSlot pfnSlot032; // 32
  IODrvHostSlot pfnSlot036; // 36
  IODrvHostSlot pfnSlot040; // 40
  IODrvHostSlot pfnSlot044; // 44
  IODrvHostSlot pfnSlot048; // 48
  IODrvHostSlot pfnSlot052; // 52
  IODrvHostSlot pfnSlot056; // 56
  IODrvHostSlot pfnSlot060; // 60
  IODrvHostSlot pfnSlot064; // 64
  IODrvHostSlot pfnSlot068; // 68
  // Eighteen placeholders (0 to 68) come before this slot, so on the 32-bit host it sits at 18 × 4
  // = 72. Close and read follow at 76 and 80.
  PFN_IODrvHostFileOpen pfnFileOpen; // 72
  PFN_IODrvHostFileClose pfnFileClose; // 76
  PFN_IODrvHostFileRead pfnFileRead; // 80
  IODrvHostSlot pfnSlot084; // 84
  IODrvHostSlot pfnSlot088; // 88
  IODrvHostSlot pfnSlot092; // 92
  IODrvHostSlot pfnSlot096; // 96
  IODrvHostSlot pfnSlot100; // 100
  IODrvHostSlot pfnSlot104; // 104
  IODrvHostSlot pfnSlot108; // 108
  IODrvHostSlot pfnSlot112; // 112
  IODrvHostSlot pfnSlot116; // 116
  IODrvHostSlot pfnSlot120; // 120
  IODrvHostSlot pfnSlot124; // 124
  IODrvHostSlot pfnSlot128; // 128
  IODrvHostSlot pfnSlot132; // 132
  IODrvHostSlot pfnSlot136; // 136
  IODrvHostSlot pfnSlot140; // 140
  IODrvHostSlot pfnSlot144; // 144
  // Sixteen placeholders from 84 to 144 lie between pfnFileRead and this slot: 84 + 16 × 4 = 148.
  PFN_IODrvHostInWord pfnInWord; // 148
  IODrvHostSlot pfnSlot152; // 152
  IODrvHostSlot pfnSlot156; // 156
  PFN_IODrvHostOutWord pfnOutWord; // 160
  PFN_IODrvHostOutDword pfnOutDword; // 164
  IODrvHostSlot pfnSlot168; // 168
  PFN_IODrvHostPrint pfnPrint; // 172
  IODrvHostSlot pfnSlot176; // 176
  IODrvHostSlot pfnSlot180; // 180
  IODrvHostSlot pfnSlot184; // 184
  IODrvHostSlot pfnSlot188; // 188
  IODrvHostSlot pfnSlot192; // 192
  IODrvHostSlot pfnSlot196; // 196
  IODrvHostSlot pfnSlot200; // 200
  IODrvHostSlot pfnSlot204; // 204
  IODrvHostSlot pfnSlot208; // 208
  IODrvHostSlot pfnSlot212; // 212
  IODrvHostSlot pfnSlot216; // 216
  IODrvHostSlot pfnSlot220; // 220
  IODrvHostSlot pfnSlot224; // 224
  IODrvHostSlot pfnSlot228; // 228
  IODrvHostSlot pfnSlot232; // 232
  IODrvHostSlot pfnSlot236; // 236
  IODrvHostSlot pfnSlot240; // 240
  IODrvHostSlot pfnSlot244; // 244
  IODrvHostSlot pfnSlot248; // 248
  IODrvHostSlot pfnSlot252; // 252
  IODrvHostSlot pfnSlot256; // 256
  IODrvHostSlot pfnSlot260; // 260
  IODrvHostSlot pfnSlot264; // 264
  IODrvHostSlot pfnSlot268; // 268
  IODrvHostSlot pfnSlot272; // 272
  IODrvHostSlot pfnSlot276; // 276
  IODrvHostSlot pfnSlot280; // 280
  IODrvHostSlot pfnSlot284; // 284
  IODrvHostSlot pfnSlot288; // 288
  IODrvHostSlot pfnSlot292; // 292
  IODrvHostSlot pfnSlot296; // 296
  IODrvHostSlot pfnSlot300; // 300
  IODrvHostSlot pfnSlot304; // 304
  IODrvHostSlot pfnSlot308; // 308
  IODrvHostSlot pfnSlot312; // 312
  IODrvHostSlot pfnSlot316; // 316
  IODrvHostSlot pfnSlot320; // 320
  // Thirty-seven placeholders from 176 to 320 come before this slot: 176 + 37 × 4 = 324.
  PFN_IODrvHostFileGetSize pfnFileGetSize; // 324
  IODrvHostSlot pfnSlot328; // 328
  IODrvHostSlot pfnSlot332; // 332
  IODrvHostSlot pfnSlot336; // 336
  IODrvHostSlot pfnSlot340; // 340
  IODrvHostSlot pfnSlot344; // 344
  IODrvHostSlot pfnSlot348; // 348
  IODrvHostSlot pfnSlot352; // 352
  IODrvHostSlot pfnSlot356; // 356
  IODrvHostSlot pfnSlot360; // 360
  IODrvHostSlot pfnSlot364; // 364
  IODrvHostSlot pfnSlot368; // 368
  IODrvHostSlot pfnSlot372; // 372
  IODrvHostSlot pfnSlot376; // 376
  IODrvHostSlot pfnSlot380; // 380
  IODrvHostSlot pfnSlot384; // 384
  IODrvHostSlot pfnSlot388; // 388
  IODrvHostSlot pfnSlot392; // 392
  IODrvHostSlot pfnSlot396; // 396
  IODrvHostSlot pfnSlot400; // 400
  IODrvHostSlot pfnSlot404; // 404
  IODrvHostSlot pfnSlot408; // 408
  IODrvHostSlot pfnSlot412; // 412
  IODrvHostSlot pfnSlot416; // 416
  // This is the last slot: 420 + 4 = 424 bytes, the tableBytes figure for the whole table.
  IODrvHostSlot pfnSlot420; // 420
};

// The host's byte offset of each service the drivers call, by the slot's
// name: where a 32-bit driver (the DLL on the emulated CPU) finds it. On this
// build the slot sits at IODRV_OFS(offset); both are checked against the
// struct below.
namespace IODrvServiceOffset {
// Each value must equal the 32-bit offset of the field with the same name, and IODRV_CHECK_SLOT
// compares the two. Moving a named slot therefore means changing both the struct and this
// constant.
constexpr std::size_t pfnFileOpen = 72;
constexpr std::size_t pfnFileClose = 76;
constexpr std::size_t pfnFileRead = 80;
constexpr std::size_t pfnInWord = 148;
constexpr std::size_t pfnOutWord = 160;
constexpr std::size_t pfnOutDword = 164;
constexpr std::size_t pfnPrint = 172;
constexpr std::size_t pfnFileGetSize = 324;
// This is 106 slots × 4 bytes. The final static_assert compares sizeof(IODrvHostServices) with
// IODRV_OFS of this value.
constexpr std::size_t tableBytes = 424; // the whole table
} // namespace IODrvServiceOffset

// Each field gets two compile-time checks. The first holds on every build and places the field at
// IODRV_OFS(n). The second is vacuous unless IODRV_IS_HOST_ABI is true, and then it demands the
// exact 32-bit offset n. The #n text is the argument as written, so a named slot fails with a
// message such as "slot IODrvServiceOffset::pfnFileOpen".
#define IODRV_CHECK_SLOT(field, n)                                                              \
  static_assert(offsetof(IODrvHostServices, field) == IODRV_OFS(n), "slot " #n);            \
  static_assert(!IODRV_IS_HOST_ABI || offsetof(IODrvHostServices, field) == (n), "host slot " #n)
// Placeholders are checked as well as named slots, so a member that is dropped or duplicated is
// reported at the first field after it.
IODRV_CHECK_SLOT(pfnSlot000, 0);
IODRV_CHECK_SLOT(pfnSlot004, 4);
IODRV_CHECK_SLOT(pfnSlot008, 8);
IODRV_CHECK_SLOT(pfnSlot012, 12);
IODRV_CHECK_SLOT(pfnSlot016, 16);
IODRV_CHECK_SLOT(pfnSlot020, 20);
IODRV_CHECK_SLOT(pfnSlot024, 24);
IODRV_CHECK_SLOT(pfnSlot028, 28);
IODRV_CHECK_SLOT(pfnSlot032, 32);
IODRV_CHECK_SLOT(pfnSlot036, 36);
IODRV_CHECK_SLOT(pfnSlot040, 40);
IODRV_CHECK_SLOT(pfnSlot044, 44);
IODRV_CHECK_SLOT(pfnSlot048, 48);
IODRV_CHECK_SLOT(pfnSlot052, 52);
IODRV_CHECK_SLOT(pfnSlot056, 56);
IODRV_CHECK_SLOT(pfnSlot060, 60);
IODRV_CHECK_SLOT(pfnSlot064, 64);
IODRV_CHECK_SLOT(pfnSlot068, 68);
// Named slots take their offsets from IODrvServiceOffset, so those constants and the struct cannot
// disagree without a compile error.
IODRV_CHECK_SLOT(pfnFileOpen, IODrvServiceOffset::pfnFileOpen);
IODRV_CHECK_SLOT(pfnFileClose, IODrvServiceOffset::pfnFileClose);
IODRV_CHECK_SLOT(pfnFileRead, IODrvServiceOffset::pfnFileRead);
IODRV_CHECK_SLOT(pfnSlot084, 84);
IODRV_CHECK_SLOT(pfnSlot088, 88);
IODRV_CHECK_SLOT(pfnSlot092, 92);
IODRV_CHECK_SLOT(pfnSlot096, 96);
IODRV_CHECK_SLOT(pfnSlot100, 100);
IODRV_CHECK_SLOT(pfnSlot104, 104);
IODRV_CHECK_SLOT(pfnSlot108, 108);
IODRV_CHECK_SLOT(pfnSlot112, 112);
IODRV_CHECK_SLOT(pfnSlot116, 116);
IODRV_CHECK_SLOT(pfnSlot120, 120);
IODRV_CHECK_SLOT(pfnSlot124, 124);
IODRV_CHECK_SLOT(pfnSlot128, 128);
IODRV_CHECK_SLOT(pfnSlot132, 132);
IODRV_CHECK_SLOT(pfnSlot136, 136);
IODRV_CHECK_SLOT(pfnSlot140, 140);
IODRV_CHECK_SLOT(pfnSlot144, 144);
IODRV_CHECK_SLOT(pfnInWord, IODrvServiceOffset::pfnInWord);
IODRV_CHECK_SLOT(pfnSlot152, 152);
IODRV_CHECK_SLOT(pfnSlot156, 156);
IODRV_CHECK_SLOT(pfnOutWord, IODrvServiceOffset::pfnOutWord);
IODRV_CHECK_SLOT(pfnOutDword, IODrvServiceOffset::pfnOutDword);
IODRV_CHECK_SLOT(pfnSlot168, 168);
IODRV_CHECK_SLOT(pfnPrint, IODrvServiceOffset::pfnPrint);
IODRV_CHECK_SLOT(pfnSlot176, 176);
IODRV_CHECK_SLOT(pfnSlot180, 180);
IODRV_CHECK_SLOT(pfnSlot184, 184);
IODRV_CHECK_SLOT(pfnSlot188, 188);
IODRV_CHECK_SLOT(pfnSlot192, 192);
IODRV_CHECK_SLOT(pfnSlot196, 196);
IODRV_CHECK_SLOT(pfnSlot200, 200);
IODRV_CHECK_SLOT(pfnSlot204, 204);
IODRV_CHECK_SLOT(pfnSlot208, 208);
IODRV_CHECK_SLOT(pfnSlot212, 212);
IODRV_CHECK_SLOT(pfnSlot216, 216);
IODRV_CHECK_SLOT(pfnSlot220, 220);
IODRV_CHECK_SLOT(pfnSlot224, 224);
IODRV_CHECK_SLOT(pfnSlot228, 228);
IODRV_CHECK_SLOT(pfnSlot232, 232);
IODRV_CHECK_SLOT(pfnSlot236, 236);
IODRV_CHECK_SLOT(pfnSlot240, 240);
IODRV_CHECK_SLOT(pfnSlot244, 244);
IODRV_CHECK_SLOT(pfnSlot248, 248);
IODRV_CHECK_SLOT(pfnSlot252, 252);
IODRV_CHECK_SLOT(pfnSlot256, 256);
IODRV_CHECK_SLOT(pfnSlot260, 260);
IODRV_CHECK_SLOT(pfnSlot264, 264);
IODRV_CHECK_SLOT(pfnSlot268, 268);
IODRV_CHECK_SLOT(pfnSlot272, 272);
IODRV_CHECK_SLOT(pfnSlot276, 276);
IODRV_CHECK_SLOT(pfnSlot280, 280);
IODRV_CHECK_SLOT(pfnSlot284, 284);
IODRV_CHECK_SLOT(pfnSlot288, 288);
IODRV_CHECK_SLOT(pfnSlot292, 292);
IODRV_CHECK_SLOT(pfnSlot296, 296);
IODRV_CHECK_SLOT(pfnSlot300, 300);
IODRV_CHECK_SLOT(pfnSlot304, 304);
IODRV_CHECK_SLOT(pfnSlot308, 308);
IODRV_CHECK_SLOT(pfnSlot312, 312);
IODRV_CHECK_SLOT(pfnSlot316, 316);
IODRV_CHECK_SLOT(pfnSlot320, 320);
IODRV_CHECK_SLOT(pfnFileGetSize, IODrvServiceOffset::pfnFileGetSize);
IODRV_CHECK_SLOT(pfnSlot328, 328);
IODRV_CHECK_SLOT(pfnSlot332, 332);
IODRV_CHECK_SLOT(pfnSlot336, 336);
IODRV_CHECK_SLOT(pfnSlot340, 340);
IODRV_CHECK_SLOT(pfnSlot344, 344);
IODRV_CHECK_SLOT(pfnSlot348, 348);
IODRV_CHECK_SLOT(pfnSlot352, 352);
IODRV_CHECK_SLOT(pfnSlot356, 356);
IODRV_CHECK_SLOT(pfnSlot360, 360);
IODRV_CHECK_SLOT(pfnSlot364, 364);
IODRV_CHECK_SLOT(pfnSlot368, 368);
IODRV_CHECK_SLOT(pfnSlot372, 372);
IODRV_CHECK_SLOT(pfnSlot376, 376);
IODRV_CHECK_SLOT(pfnSlot380, 380);
IODRV_CHECK_SLOT(pfnSlot384, 384);
IODRV_CHECK_SLOT(pfnSlot388, 388);
IODRV_CHECK_SLOT(pfnSlot392, 392);
IODRV_CHECK_SLOT(pfnSlot396, 396);
IODRV_CHECK_SLOT(pfnSlot400, 400);
IODRV_CHECK_SLOT(pfnSlot404, 404);
IODRV_CHECK_SLOT(pfnSlot408, 408);
IODRV_CHECK_SLOT(pfnSlot412, 412);
IODRV_CHECK_SLOT(pfnSlot416, 416);
IODRV_CHECK_SLOT(pfnSlot420, 420);
// Catches what the per-field checks cannot: a member appended after pfnSlot420, or padding at the
// end of the struct.
static_assert(sizeof(IODrvHostServices) == IODRV_OFS(IODrvServiceOffset::tableBytes), "service table size");
#undef IODRV_CHECK_SLOT
