// qmxdrv's cyclic entries on one access path, driven by whole call sequences.
// Built once per path group (QMX_FUZZ_GROUP: 0 ISA window, 1 virtual
// machine, 2 LPC, 3 PCI): the process maps one physical window for good, so
// each group gets its own process. The first input byte picks the variant
// within the group (16/32-bit, firmware-memory/port input, which edge of
// the PCI window touches a guard page) and the board's register contents.
//
// Every host buffer is exactly the size the call names and lies against an
// inaccessible page; the windows have inaccessible pages on both sides. After
// every call the board must hold what the plain model in fpga_model.h says,
// every read must return what it predicts and change nothing else in the
// buffer, no port outside the FPGA's may be touched and nothing may be logged.
// Between calls the board may change its input words, so a read that serves
// a stale cached word, or bypasses the cache within a cycle, differs from the
// model.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

#include "fpga/device_image.h"
#include "fpga_model.h"
#include "frame/driver.h"
#include "fuzz_host.h"
#include "host/guarded_memory.h"
#include "world/board_table.h"
#include "world/fpga_ports.h"
#include "world/rtt32_sim.h"

extern "C" void hostProgSet(std::int32_t vmware, std::int32_t congatec, std::int32_t usePci, std::uintptr_t pciBase);

namespace {

constexpr std::int32_t kMaxSize = 1 << 17; // beyond every window, and what a buffer may hold
constexpr int kMaxCalls = 96;

// Board memory of the group: the 64 KiB ISA window, the 64 KiB LPC firmware
// window (FPGA at 0x1000, also the port space), or the PCI window.
std::uint8_t* g_isa;
std::uint8_t* g_lpc;
std::unique_ptr<GuardedMemory> g_pciAfter, g_pciBefore;
std::unique_ptr<fuzzhost::EdgeBuffers> g_buffers;
fuzzhost::Host g_host;
alignas(8) IODrvFunctionTable g_table;
// The LPC board's ports: the FPGA's 2048 bytes at 0x1000..0x17FF, nothing
// else; any other port stops the run.
std::unique_ptr<FpgaPorts> g_ports;

// The boards of each group, from the board table (the first input byte
// picks one): what selects the path, and where the registers are.
const char* const kVariants[4][2] = {
    {"isa16", "isa32"},
    {"vmware", "vmware32"},
    {"lpc", "lpc-port"},
    {"pci", "pci"},
};
const BoardKind* g_group[2];  // this program's group

std::uint32_t pickDevice(FuzzedDataProvider& in) {
  static const std::uint32_t kDevices[] = {0, 0, 1, 2, 15, 16, 17, 0xFFFFFFFF};
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  return c < 248 ? kDevices[c % 8] : in.ConsumeIntegral<std::uint32_t>();
}

// Byte addresses around the edges that matter: the image's bits, the output
// and input areas, the FPGA, the LPC window's end, the ISA window's end, and
// where 1024 + address reaches 2^32.
std::uint32_t pickByteAddress(FuzzedDataProvider& in) {
  static const std::uint32_t kEdges[] = {0,      16,      1023,    1024,       2047,       2048,       0xEBFF,
                                         0xEC00, 0xEFFE,  0xF000,  0xFBFF,     0xFFFE,     0x10000,    0x7FFFFFFF,
                                         0x1FFFFFFF, 0x20000000, 0xFFFFFBFF, 0xFFFFFC00, 0xFFFFFFFF};
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  if (c >= 240) return in.ConsumeIntegral<std::uint32_t>();
  const auto delta = static_cast<std::int32_t>(in.ConsumeIntegralInRange<std::int8_t>(-8, 8));
  return kEdges[c % (sizeof kEdges / sizeof kEdges[0])] + static_cast<std::uint32_t>(delta);
}

std::int32_t pickSize(FuzzedDataProvider& in) {
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  switch (c % 8) {
    case 0: return 0; // a single bit
    case 1: return -in.ConsumeIntegralInRange<std::int32_t>(1, 4);
    case 2: return in.ConsumeBool() ? INT32_MIN : -0x7FFFFFFF;
    case 3: return in.ConsumeIntegralInRange<std::int32_t>(1024, kMaxSize);
    default: return in.ConsumeIntegralInRange<std::int32_t>(1, 40);
  }
}

// Operations 0..5 are the six cyclic entries; the values of the byte from
// 252 on (those beyond the last whole round of six) let the board change its
// inputs instead. Every other byte value means what it always did, so the
// committed inputs keep their calls.
constexpr std::uint8_t kChangeInputs = 6;
std::uint8_t pickOperation(FuzzedDataProvider& in) {
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  return c < 252 ? static_cast<std::uint8_t>(c % 6) : kChangeInputs;
}

// The FPGA's inputs change under the driver: all 512 input words, or a run
// of them, get new values. Within a cycle a cached read must still give what
// its first read saw; after StartReadInputs it must give the new values.
void changeInputs(FuzzedDataProvider& in, model::Fpga& m, std::uint8_t* board) {
  const std::uint8_t how = in.ConsumeIntegral<std::uint8_t>();
  std::uint32_t first = 0, count = 1024;
  if (how >= 128) {
    first = 2 * in.ConsumeIntegralInRange<std::uint32_t>(0, 511);
    count = 2 * in.ConsumeIntegralInRange<std::uint32_t>(1, 512 - first / 2);
  }
  std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();
  for (std::uint32_t a = first; a < first + count; ++a) {
    seed = seed * 1103515245u + 12345u;
    m.changeInput(board, a, static_cast<std::uint8_t>(seed >> 16));
  }
}

void checkBoard(const model::Fpga& m, const std::uint8_t* board) {
  fuzzhost::checkSame(board, m.memory().data(), m.memory().size(), "the board differs from the model");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host.fill();
  g_buffers = std::make_unique<fuzzhost::EdgeBuffers>(kMaxSize);
  g_isa = static_cast<std::uint8_t*>(rtt32SimPhysView(kIsaRegisters.physical, kIsaRegisters.size));
  g_lpc = static_cast<std::uint8_t*>(rtt32SimPhysView(kLpcRegisters.physical, kLpcRegisters.size));
  g_pciAfter = std::make_unique<GuardedMemory>(2048, GuardedMemory::GuardAfter);
  g_pciBefore = std::make_unique<GuardedMemory>(2048, GuardedMemory::GuardBefore);
  g_ports = std::make_unique<FpgaPorts>(g_lpc + kLpcRegisters.fpgaOffset, FpgaPorts::Strict);
  for (int i = 0; i < 2; ++i) {
    g_group[i] = findBoard(kVariants[QMX_FUZZ_GROUP][i]);
    FUZZ_CHECK(g_group[i] != nullptr, "a variant names no row of the board table");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t head = in.ConsumeIntegral<std::uint8_t>();
  const BoardKind& v = *g_group[head & 1];
  const bool pciGuardAfter = (head & 2) == 0;

  // The board: the path's memory filled from a seed, the rest of the
  // register space as the previous input left it does not matter.
  const RegisterHome& home = *v.registers;
  std::uint8_t* board = home.window == trace::Kind::Pci         ? (pciGuardAfter ? g_pciAfter : g_pciBefore)->data()
                        : home.window == trace::Kind::IsaWindow ? g_isa
                                                                : g_lpc;
  const std::size_t boardSize = home.size;
  std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>() | 1;
  for (std::size_t i = 0; i < boardSize; ++i) {
    seed = seed * 1103515245u + 12345u;
    board[i] = static_cast<std::uint8_t>(seed >> 16);
  }

  // Start the driver afresh: the images as at load, the selection for this variant.
  std::memset(g_deviceImage, 0, sizeof g_deviceImage);
  g_host.file = v.configText == nullptr ? "" : v.configText;
  g_host.filePresent = v.configText != nullptr;
  g_host.reportedSize = static_cast<IODrvSWord>(g_host.file.size());
  g_host.delivered = g_host.file.size();
  g_host.ports = g_ports.get();
  hostProgSet(v.vmware, v.congatec, v.usePci, reinterpret_cast<std::uintptr_t>(board));
  std::memset(&g_table, 0, sizeof g_table);
  FUZZ_CHECK(IODrvInit(&g_host.services, &g_table) == 1, "IODrvInit");
  FUZZ_CHECK(g_host.opens == g_host.closes, "the configuration file left open");
  const long printsAtStart = g_host.prints;

  model::Fpga m(v.path, board, boardSize);
  checkBoard(m, board);
  for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    const std::uint8_t op = pickOperation(in);
    if (op == kChangeInputs) {
      changeInputs(in, m, board);
      checkBoard(m, board);
      continue;
    }
    const std::uint32_t d = pickDevice(in);
    switch (op) {
      case 0:
        FUZZ_CHECK(g_table.IODrvFctStartWriteOutputs(d) == 1, "StartWriteOutputs");
        break;
      case 1:
        FUZZ_CHECK(g_table.IODrvFctDoneWriteOutputs(d) == 1, "DoneWriteOutputs");
        m.doneWriteOutputs(d);
        break;
      case 2:
        FUZZ_CHECK(g_table.IODrvFctStartReadInputs(d) == 1, "StartReadInputs");
        m.startReadInputs(d);
        break;
      case 3:
        FUZZ_CHECK(g_table.IODrvFctDoneReadInputs(d) == 1, "DoneReadInputs");
        break;
      case 4:
      case 5: {
        const std::int32_t lSize = pickSize(in);
        const bool bits = lSize == 0;
        const std::uint32_t address = bits ? pickByteAddress(in) * 8 + in.ConsumeIntegralInRange<std::uint32_t>(0, 7)
                                           : pickByteAddress(in);
        // The buffer holds exactly what the call names: size bytes, one byte
        // for a single bit, and one byte (never to be touched) for a negative size.
        const std::size_t n = lSize > 0 ? static_cast<std::size_t>(lSize) : 1;
        std::uint8_t* buf = g_buffers->buffer(n, in.ConsumeBool());
        const bool nullBuffer = in.ConsumeIntegralInRange<std::uint8_t>(0, 31) == 0;
        const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
        static std::uint8_t expected[kMaxSize]; // the buffer as it must be after the call
        for (std::size_t i = 0; i < n; ++i) expected[i] = buf[i] = static_cast<std::uint8_t>(fill + i * 7);
        if (op == 4) {
          const std::int32_t r = g_table.IODrvFctWriteOutputs(address, lSize, nullBuffer ? nullptr : buf, d);
          FUZZ_CHECK(r == (nullBuffer ? 0 : 1), "WriteOutputs result");
          fuzzhost::checkSame(buf, expected, n, "WriteOutputs changed the host's buffer");
          if (!nullBuffer) m.writeOutputs(address, lSize, buf, d);
        } else {
          const std::int32_t r = g_table.IODrvFctReadInputs(address, lSize, nullBuffer ? nullptr : buf, d);
          FUZZ_CHECK(r == (nullBuffer ? 0 : 1), "ReadInputs result");
          if (!nullBuffer) m.readInputs(address, lSize, expected, d);
          fuzzhost::checkSame(buf, expected, n, "ReadInputs returned other data than the model");
        }
        break;
      }
    }
    checkBoard(m, board);
    FUZZ_CHECK(g_host.prints == printsAtStart, "a cyclic entry logged");
  }
  return 0;
}
