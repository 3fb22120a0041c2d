// IODrvFunctionTable: the host-owned table through which the host calls a
// driver. Offsets are those of the host's 32-bit build (see iodrv_abi.h for
// the 64-bit rule). The driver writes only the words its start-up names and
// never touches the host's words.
#pragma once

#include "iodrv_abi.h"

// Declared only: the typedefs and the table below use these types solely through pointers, and
// PFN_IODrvInit names IODrvFunctionTable before its definition further down.
struct IODrvHostServices;
struct IODrvFunctionTable;
struct ModConfData;
struct BusDesc;

constexpr IODrvWord IODRV_INTERFACE_VERSION = 2402; // 0x962
// Sizes alDeviceFlags: five 4-byte signed words at host offsets 224 .. 243, which puts ulIOOffset
// at 244. Changing the count moves every later member and trips the offset checks below.
constexpr int IODRV_MAX_DEVICE_FLAGS = 5;

extern "C" {
// Every entry declared in driver.h has a pointer type here with the same return type, parameters
// and IODRV_CALL convention, so each entry can be stored in its slot without a cast.
typedef std::int32_t(IODRV_CALL* PFN_IODrvInit)(IODrvHostServices*, IODrvFunctionTable*);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctExit)(void);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetId)(IODrvSWord* plDeviceCount);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetVersion)(const char** ppszVersion);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetDescription)(char* pszBuffer, std::uint32_t ulLength);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetModuleName)(char* pszModuleName);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetDeviceFlags)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetIORange)(IODrvWord* pulOffset, IODrvWord* pulSize);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctStartConfigureIONet)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctConfigureIONet)(std::uint32_t ulDeviceNr, void* pccm,
                                                              std::uint32_t ulParam);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctDoneConfigureIONet)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctConfigureModule)(std::int32_t iModule,
                                                               const ModConfData* pModConfData,
                                                               std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctConfigureDevice)(const BusDesc* pBusDesc,
                                                               std::uint32_t ulDeviceNr);
// The four bracketing entries all take the device number; those that do not
// need it ignore it.
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctStartWriteOutputs)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctWriteOutputs)(std::uint32_t ulAddress, std::int32_t lSize,
                                                            const std::uint8_t* pbData,
                                                            std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctDoneWriteOutputs)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctStartReadInputs)(std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctReadInputs)(std::uint32_t ulAddress, std::int32_t lSize,
                                                          std::uint8_t* pbData, std::uint32_t ulDeviceNr);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctDoneReadInputs)(std::uint32_t ulDeviceNr);
typedef void*(IODRV_CALL* PFN_IODrvFctGetExtRefTable)(void);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctLibReserved)(void);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctLibGetState)(void);
typedef bool(IODRV_CALL* PFN_IODrvFctGetRevision)(std::uint32_t* pulRevision, std::uint32_t* pulBuild);
typedef std::int32_t(IODRV_CALL* PFN_IODrvFctGetIORangeEx)(IODrvWord* pulOffset, IODrvWord* pulSize,
                                                            IODrvWord* pulHost548, IODrvWord* pulHost568);
}

// Members sit in the host's 32-bit order, each 4 bytes there. The trailing number is the member's
// host byte offset, which the IODRV_CHECK_OFS asserts below hold it to.
struct IODrvFunctionTable {
  IODrvWord ulInterfaceVersion; // 0
  PFN_IODrvInit IODrvInit; // 4
  PFN_IODrvFctExit IODrvFctExit; // 8
  PFN_IODrvFctGetId IODrvFctGetId; // 12
  PFN_IODrvFctGetVersion IODrvFctGetVersion; // 16
  PFN_IODrvFctGetDescription IODrvFctGetDescription; // 20
  PFN_IODrvFctGetModuleName IODrvFctGetModuleName; // 24
  PFN_IODrvFctGetDeviceFlags IODrvFctGetDeviceFlags; // 28
  PFN_IODrvFctGetIORange IODrvFctGetIORange; // 32
  PFN_IODrvFctStartConfigureIONet IODrvFctStartConfigureIONet; // 36
  PFN_IODrvFctConfigureIONet IODrvFctConfigureIONet; // 40
  PFN_IODrvFctDoneConfigureIONet IODrvFctDoneConfigureIONet; // 44
  PFN_IODrvFctConfigureModule IODrvFctConfigureModule; // 48
  PFN_IODrvFctConfigureDevice IODrvFctConfigureDevice; // 52
  PFN_IODrvFctStartWriteOutputs IODrvFctStartWriteOutputs; // 56
  PFN_IODrvFctWriteOutputs IODrvFctWriteOutputs; // 60
  PFN_IODrvFctDoneWriteOutputs IODrvFctDoneWriteOutputs; // 64
  // A plain word rather than a function pointer: it only keeps offset 68 occupied so that
  // IODrvFctStartReadInputs lands on 72.
  IODrvWord pfnUnused068; // 68
  PFN_IODrvFctStartReadInputs IODrvFctStartReadInputs; // 72
  PFN_IODrvFctReadInputs IODrvFctReadInputs; // 76
  PFN_IODrvFctDoneReadInputs IODrvFctDoneReadInputs; // 80
  IODrvWord pfnUnused084; // 84
  IODrvWord pfnUnused088; // 88
  IODrvWord pfnUnused092; // 92
  // Ten words are 40 bytes, 96 + 40 = 136, which is where IODrvFctGetExtRefTable must start.
  // Resizing this array shifts that entry and everything after it.
  IODrvWord aulHost096[10]; // 96 .. 135, the host's
  PFN_IODrvFctGetExtRefTable IODrvFctGetExtRefTable; // 136
  PFN_IODrvFctLibReserved IODrvFctLibReserved; // 140
  PFN_IODrvFctLibGetState IODrvFctLibGetState; // 144
  // Seven words are 28 bytes, 148 + 28 = 176, the offset of IODrvFctGetRevision.
  IODrvWord aulHost148[7]; // 148 .. 175, the host's
  PFN_IODrvFctGetRevision IODrvFctGetRevision; // 176
  // Eight words are 32 bytes, 180 + 32 = 212, the offset of lDeviceCount.
  IODrvWord aulHost180[8]; // 180 .. 211, the host's
  // Has the same IODrvSWord type as the plDeviceCount output of IODrvFctGetId.
  IODrvSWord lDeviceCount; // 212
  IODrvWord aulHost216[2]; // 216 .. 223, the host's
  IODrvSWord alDeviceFlags[IODRV_MAX_DEVICE_FLAGS]; // 224
  IODrvWord ulIOOffset; // 244
  IODrvWord aulHost248[4]; // 248 .. 263, the host's
  IODrvWord ulIOSize; // 264
  // Sixty-nine words are 276 bytes, 268 + 276 = 544, the offset of IODrvFctGetIORangeEx.
  IODrvWord aulHost268[69]; // 268 .. 543, the host's
  PFN_IODrvFctGetIORangeEx IODrvFctGetIORangeEx; // 544
  IODrvWord ulHostWord548; // 548
  // Four words are 16 bytes, 552 + 16 = 568. The last word at 568 ends the table at 572, the
  // tableBytes value.
  IODrvWord aulHost552[4]; // 552 .. 567, the host's
  IODrvWord ulHostWord568; // 568
};

// The host's byte offset of each word above, by the word's name: where a
// 32-bit driver (the DLL on the emulated CPU) finds it. On this build the
// word sits at IODRV_OFS(offset); both are checked against the struct below.
namespace IODrvTableOffset {
// These are the host's offsets only. IODRV_OFS turns each one into this build's offset for the
// checks, so a new member needs a constant here and a check line below.
constexpr std::size_t ulInterfaceVersion = 0;
constexpr std::size_t IODrvInit = 4;
constexpr std::size_t IODrvFctExit = 8;
constexpr std::size_t IODrvFctGetId = 12;
constexpr std::size_t IODrvFctGetVersion = 16;
constexpr std::size_t IODrvFctGetDescription = 20;
constexpr std::size_t IODrvFctGetModuleName = 24;
constexpr std::size_t IODrvFctGetDeviceFlags = 28;
constexpr std::size_t IODrvFctGetIORange = 32;
constexpr std::size_t IODrvFctStartConfigureIONet = 36;
constexpr std::size_t IODrvFctConfigureIONet = 40;
constexpr std::size_t IODrvFctDoneConfigureIONet = 44;
constexpr std::size_t IODrvFctConfigureModule = 48;
constexpr std::size_t IODrvFctConfigureDevice = 52;
constexpr std::size_t IODrvFctStartWriteOutputs = 56;
constexpr std::size_t IODrvFctWriteOutputs = 60;
constexpr std::size_t IODrvFctDoneWriteOutputs = 64;
constexpr std::size_t pfnUnused068 = 68;
constexpr std::size_t IODrvFctStartReadInputs = 72;
constexpr std::size_t IODrvFctReadInputs = 76;
constexpr std::size_t IODrvFctDoneReadInputs = 80;
constexpr std::size_t pfnUnused084 = 84;
constexpr std::size_t pfnUnused088 = 88;
constexpr std::size_t pfnUnused092 = 92;
// The jump from 92 to 136 skips aulHost096. None of the host's arrays has a constant; each one's
// position and length are held in place by the check on the member that follows it.
constexpr std::size_t IODrvFctGetExtRefTable = 136;
constexpr std::size_t IODrvFctLibReserved = 140;
constexpr std::size_t IODrvFctLibGetState = 144;
constexpr std::size_t IODrvFctGetRevision = 176;
constexpr std::size_t lDeviceCount = 212;
constexpr std::size_t alDeviceFlags = 224;
constexpr std::size_t ulIOOffset = 244;
constexpr std::size_t ulIOSize = 264;
constexpr std::size_t IODrvFctGetIORangeEx = 544;
constexpr std::size_t ulHostWord548 = 548;
constexpr std::size_t ulHostWord568 = 568;
// 568 + 4: the end of ulHostWord568, checked against sizeof the table at the end of the file.
constexpr std::size_t tableBytes = 572; // the whole table
} // namespace IODrvTableOffset

// Two asserts per member. The first holds on every build: the member's offset equals IODRV_OFS of
// the host offset. The second applies only when IODRV_IS_HOST_ABI is non-zero and requires the
// offset to equal the host number itself. #n puts the spelled argument, such as
// IODrvTableOffset::ulIOSize, into the message.
#define IODRV_CHECK_OFS(field, n)                                                                  \
  static_assert(offsetof(IODrvFunctionTable, field) == IODRV_OFS(n), "table word " #n);      \
  static_assert(!IODRV_IS_HOST_ABI || offsetof(IODrvFunctionTable, field) == (n), "host offset " #n)
// Every named member is checked in declaration order, so a wrong length in one host array surfaces
// as a failure on the first member after it.
IODRV_CHECK_OFS(ulInterfaceVersion, IODrvTableOffset::ulInterfaceVersion);
IODRV_CHECK_OFS(IODrvInit, IODrvTableOffset::IODrvInit);
IODRV_CHECK_OFS(IODrvFctExit, IODrvTableOffset::IODrvFctExit);
IODRV_CHECK_OFS(IODrvFctGetId, IODrvTableOffset::IODrvFctGetId);
IODRV_CHECK_OFS(IODrvFctGetVersion, IODrvTableOffset::IODrvFctGetVersion);
IODRV_CHECK_OFS(IODrvFctGetDescription, IODrvTableOffset::IODrvFctGetDescription);
IODRV_CHECK_OFS(IODrvFctGetModuleName, IODrvTableOffset::IODrvFctGetModuleName);
IODRV_CHECK_OFS(IODrvFctGetDeviceFlags, IODrvTableOffset::IODrvFctGetDeviceFlags);
IODRV_CHECK_OFS(IODrvFctGetIORange, IODrvTableOffset::IODrvFctGetIORange);
IODRV_CHECK_OFS(IODrvFctStartConfigureIONet, IODrvTableOffset::IODrvFctStartConfigureIONet);
IODRV_CHECK_OFS(IODrvFctConfigureIONet, IODrvTableOffset::IODrvFctConfigureIONet);
IODRV_CHECK_OFS(IODrvFctDoneConfigureIONet, IODrvTableOffset::IODrvFctDoneConfigureIONet);
IODRV_CHECK_OFS(IODrvFctConfigureModule, IODrvTableOffset::IODrvFctConfigureModule);
IODRV_CHECK_OFS(IODrvFctConfigureDevice, IODrvTableOffset::IODrvFctConfigureDevice);
IODRV_CHECK_OFS(IODrvFctStartWriteOutputs, IODrvTableOffset::IODrvFctStartWriteOutputs);
IODRV_CHECK_OFS(IODrvFctWriteOutputs, IODrvTableOffset::IODrvFctWriteOutputs);
IODRV_CHECK_OFS(IODrvFctDoneWriteOutputs, IODrvTableOffset::IODrvFctDoneWriteOutputs);
IODRV_CHECK_OFS(pfnUnused068, IODrvTableOffset::pfnUnused068);
IODRV_CHECK_OFS(IODrvFctStartReadInputs, IODrvTableOffset::IODrvFctStartReadInputs);
IODRV_CHECK_OFS(IODrvFctReadInputs, IODrvTableOffset::IODrvFctReadInputs);
IODRV_CHECK_OFS(IODrvFctDoneReadInputs, IODrvTableOffset::IODrvFctDoneReadInputs);
IODRV_CHECK_OFS(pfnUnused084, IODrvTableOffset::pfnUnused084);
IODRV_CHECK_OFS(pfnUnused088, IODrvTableOffset::pfnUnused088);
IODRV_CHECK_OFS(pfnUnused092, IODrvTableOffset::pfnUnused092);
IODRV_CHECK_OFS(IODrvFctGetExtRefTable, IODrvTableOffset::IODrvFctGetExtRefTable);
IODRV_CHECK_OFS(IODrvFctLibReserved, IODrvTableOffset::IODrvFctLibReserved);
IODRV_CHECK_OFS(IODrvFctLibGetState, IODrvTableOffset::IODrvFctLibGetState);
IODRV_CHECK_OFS(IODrvFctGetRevision, IODrvTableOffset::IODrvFctGetRevision);
IODRV_CHECK_OFS(lDeviceCount, IODrvTableOffset::lDeviceCount);
IODRV_CHECK_OFS(alDeviceFlags, IODrvTableOffset::alDeviceFlags);
IODRV_CHECK_OFS(ulIOOffset, IODrvTableOffset::ulIOOffset);
IODRV_CHECK_OFS(ulIOSize, IODrvTableOffset::ulIOSize);
IODRV_CHECK_OFS(IODrvFctGetIORangeEx, IODrvTableOffset::IODrvFctGetIORangeEx);
IODRV_CHECK_OFS(ulHostWord548, IODrvTableOffset::ulHostWord548);
IODRV_CHECK_OFS(ulHostWord568, IODrvTableOffset::ulHostWord568);
// Catches changes past the last named member: dropping ulHostWord568, for example, would leave the
// host build at 568 bytes against the required 572.
static_assert(sizeof(IODrvFunctionTable) == IODRV_OFS(IODrvTableOffset::tableBytes), "table size");
#undef IODRV_CHECK_OFS
