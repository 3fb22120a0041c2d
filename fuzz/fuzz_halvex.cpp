// halvex's configuration and process data, driven by whole call sequences:
// modules with any ranges (overlapping, unaligned, longer than 2048 bits,
// ending at or past 2^32) and any length words in their parameter and
// configuration blocks, bus descriptions whose entry count exceeds 128,
// store resets, and reads and writes of process data in between.
//
// Configuration blocks are heap blocks of exactly their size (ASan's red
// zones are their guards); process-data buffers are exactly the size the
// call names and lie against an inaccessible page. The canary oracle: the
// whole process area is compared before and after each call, and only the
// bytes (or the one bit) the reference in halvex_reference.h places the
// request at may change; a read changes only the bytes it returns.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "frame/driver.h"
#include "fuzz_host.h"
#include "halvex_reference.h"

namespace {

constexpr std::int32_t kMaxSize = 4096;
constexpr int kMaxCalls = 64;

std::unique_ptr<fuzzhost::EdgeBuffers> g_buffers;
fuzzhost::Host g_host;
alignas(8) IODrvFunctionTable g_table;
std::vector<std::uint8_t> g_before(sizeof(ProcessArea));

// What this run has configured, as the host sees it.
IoDesc g_modules[MAX_MODULES];
std::uint8_t g_prm[MAX_MODULES][PRM_DATA_SIZE];
std::uint8_t g_cfg[MAX_MODULES][CFG_DATA_SIZE];
int g_nModules = 0;

std::uint32_t pickBitEdge(FuzzedDataProvider& in) {
  static const std::uint32_t kEdges[] = {0, 8, 2040, 2048, 2049, 4096, 0x7FFFFFFF, 0xFFFFF800, 0xFFFFFFF8, 0xFFFFFFFF};
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  if (c >= 200) return in.ConsumeIntegral<std::uint32_t>();
  if (c >= 100 && g_nModules > 0) {
    // Near an edge of a module already stored.
    const IoDesc& m = g_modules[c % g_nModules];
    const bool out = (c & 1) != 0;
    const std::uint32_t start = out ? m.ulOutputBitStart : m.ulInputBitStart;
    const std::uint32_t count = out ? m.ulOutputBitCount : m.ulInputBitCount;
    const std::uint32_t edges[] = {start, start + count, start + 2048};
    return edges[(c >> 1) % 3] + static_cast<std::uint32_t>(in.ConsumeIntegralInRange<std::int32_t>(-9, 9));
  }
  return kEdges[c % (sizeof kEdges / sizeof kEdges[0])] +
         static_cast<std::uint32_t>(in.ConsumeIntegralInRange<std::int32_t>(-9, 9));
}

std::uint32_t pickCount(FuzzedDataProvider& in) {
  static const std::uint32_t kCounts[] = {0, 1, 8, 16, 2040, 2048, 2049, 2056, 0x10000, 0xFFFFFFFF};
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  return c >= 200 ? in.ConsumeIntegral<std::uint32_t>() : kCounts[c % (sizeof kCounts / sizeof kCounts[0])];
}

std::uint16_t pickLengthWord(FuzzedDataProvider& in, std::uint16_t header, std::uint16_t block) {
  const std::uint16_t kLengths[] = {0,         1,         static_cast<std::uint16_t>(header - 1), header,
                                    static_cast<std::uint16_t>(header + 1), static_cast<std::uint16_t>(block - 1),
                                    block,     static_cast<std::uint16_t>(block + 1), 0x8000, 0xFFFF};
  const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
  return c >= 200 ? in.ConsumeIntegral<std::uint16_t>() : kLengths[c % 10];
}

// A block of exactly size bytes with its first two bytes as length word, or
// none (null) now and then.
std::unique_ptr<std::uint8_t[]> block(FuzzedDataProvider& in, std::size_t size, int lengthHeader = -1) {
  if (in.ConsumeIntegralInRange<std::uint8_t>(0, 15) == 0) return nullptr;
  std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[size]);
  const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(fill ^ (i * 13));
  if (lengthHeader >= 0) {
    const std::uint16_t len = pickLengthWord(in, static_cast<std::uint16_t>(lengthHeader), static_cast<std::uint16_t>(size));
    b[0] = static_cast<std::uint8_t>(len);
    b[1] = static_cast<std::uint8_t>(len >> 8);
  }
  return b;
}

std::size_t payload(const std::uint8_t* b, std::size_t header, std::size_t size) {
  if (b == nullptr) return 0;
  const std::size_t used = static_cast<std::size_t>(b[0] | b[1] << 8);
  return used <= header ? 0 : (used < size ? used : size) - header;
}

void configureModule(FuzzedDataProvider& in, std::uint32_t d) {
  IoDesc io{};
  io.ucTag = in.ConsumeIntegral<std::uint8_t>();
  io.ulInputBitStart = pickBitEdge(in);
  io.ulInputBitCount = pickCount(in);
  io.ulOutputBitStart = pickBitEdge(in);
  io.ulOutputBitCount = pickCount(in);
  const bool nullIo = in.ConsumeIntegralInRange<std::uint8_t>(0, 15) == 0;
  std::unique_ptr<std::uint8_t[]> ioBlock;
  if (!nullIo) {
    ioBlock.reset(new std::uint8_t[IO_DESC_SIZE]);
    std::memcpy(ioBlock.get(), &io, IO_DESC_SIZE);
  }
  auto b16 = block(in, BLOCK16_SIZE);
  auto prm = block(in, PRM_DATA_SIZE, 9);
  auto cfg = block(in, CFG_DATA_SIZE, 2);
  auto b492 = block(in, BLOCK492_SIZE);
  auto b102 = block(in, BLOCK102_SIZE);
  const ModConfData mcd{ioBlock.get(), b16.get(), prm.get(), cfg.get(), b492.get(), b102.get()};
  const bool nullRecord = in.ConsumeIntegralInRange<std::uint8_t>(0, 31) == 0;
  const auto iModule = in.ConsumeIntegral<std::int32_t>();
  FUZZ_CHECK(g_table.IODrvFctConfigureModule(iModule, nullRecord ? nullptr : &mcd, d) == 1, "ConfigureModule");
  if (nullRecord) {
    g_nModules = 0; // a module without a record empties the store
  } else if (g_nModules < MAX_MODULES) {
    const int i = g_nModules++;
    g_modules[i] = nullIo ? IoDesc{} : io;
    if (prm) std::memcpy(g_prm[i], prm.get(), PRM_DATA_SIZE); else std::memset(g_prm[i], 0, PRM_DATA_SIZE);
    if (cfg) std::memcpy(g_cfg[i], cfg.get(), CFG_DATA_SIZE); else std::memset(g_cfg[i], 0, CFG_DATA_SIZE);
  }
}

// The area as the stored configuration must build it: a record per stored
// module, its parameter and configuration bytes copied as far as their
// length words say and no further than their blocks, nothing after the
// last record.
void checkArea() {
  const ProcessArea& a = g_processArea;
  for (int i = 0; i < MAX_MODULES; ++i) {
    const ModuleRecord& r = a.aModule[i];
    if (i >= g_nModules) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
      for (std::size_t k = 0; k < sizeof r; ++k) FUZZ_CHECK(p[k] == 0, "a record beyond the stored modules");
      continue;
    }
    FUZZ_CHECK(r.ucInUse == 0xFF, "a stored module's record not in use");
    const std::size_t prmLen = payload(g_prm[i], 9, PRM_DATA_SIZE);
    const std::size_t cfgLen = payload(g_cfg[i], 2, CFG_DATA_SIZE);
    FUZZ_CHECK(r.usUserPrmLen == prmLen && r.usCfgLen == cfgLen, "record lengths");
    FUZZ_CHECK(std::memcmp(r.abUserPrm, g_prm[i] + 9, prmLen) == 0, "User_Prm_Data bytes");
    FUZZ_CHECK(std::memcmp(r.abCfg, g_cfg[i] + 2, cfgLen) == 0, "configuration bytes");
    for (std::size_t k = prmLen; k < MODULE_DATA_SIZE; ++k) FUZZ_CHECK(r.abUserPrm[k] == 0, "User_Prm_Data tail");
    for (std::size_t k = cfgLen; k < MODULE_DATA_SIZE; ++k) FUZZ_CHECK(r.abCfg[k] == 0, "configuration tail");
    FUZZ_CHECK(r.ucInputBytes == static_cast<std::uint8_t>(g_modules[i].ulInputBitCount >> 3), "input bytes");
    FUZZ_CHECK(r.ucOutputBytes == static_cast<std::uint8_t>(g_modules[i].ulOutputBitCount >> 3), "output bytes");
    for (std::size_t k = 0; k < MODULE_DATA_SIZE; ++k)
      FUZZ_CHECK(r.abInputs[k] == 0 && r.abOutputs[k] == 0 && r.abReserved[k] == 0, "process data after a rebuild");
  }
}

// A bus description whose first entry lists count further entries, in an
// array of min(count, 128) pointers: the driver must stop at 128.
void configureDevice(FuzzedDataProvider& in, std::uint32_t d) {
  std::unique_ptr<BusDesc> bus(new BusDesc{});
  for (std::size_t i = 0; i < BUS_PARAM_SIZE; ++i) bus->abBusParam[i] = in.ConsumeIntegral<std::uint8_t>();
  std::unique_ptr<BusDescEntry> first(new BusDescEntry{});
  static const std::uint16_t kCounts[] = {0, 1, 3, 127, 128, 129, 300, 0xFFFF};
  first->usEntryCount = kCounts[in.ConsumeIntegralInRange<int>(0, 7)];
  const std::size_t listed = first->usEntryCount < MAX_MODULES ? first->usEntryCount : MAX_MODULES;
  std::vector<std::unique_ptr<BusDescEntry>> entries;
  std::unique_ptr<const BusDescEntry*[]> array;
  if (listed > 0) {
    array.reset(new const BusDescEntry*[listed]);
    for (std::size_t i = 0; i < listed; ++i) {
      const bool present = in.ConsumeIntegralInRange<std::uint8_t>(0, 7) != 0;
      if (present) entries.emplace_back(new BusDescEntry{});
      array[i] = present ? entries.back().get() : nullptr;
    }
  }
  first->ppEntries = in.ConsumeIntegralInRange<std::uint8_t>(0, 7) == 0 ? nullptr : array.get();
  bus->pFirstEntry = in.ConsumeIntegralInRange<std::uint8_t>(0, 7) == 0 ? nullptr : first.get();
  FUZZ_CHECK(g_table.IODrvFctConfigureDevice(in.ConsumeBool() ? bus.get() : nullptr, d) == 1, "ConfigureDevice");
  checkArea();
}

void checkProcessData(FuzzedDataProvider& in, bool write, std::uint32_t d) {
  std::int32_t lSize;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: lSize = 0; break;
    case 1: lSize = -in.ConsumeIntegralInRange<std::int32_t>(1, 3); break;
    case 2: lSize = in.ConsumeBool() ? INT32_MIN : -0x7FFFFFFF; break;
    case 3: lSize = in.ConsumeIntegralInRange<std::int32_t>(200, kMaxSize); break;
    default: lSize = in.ConsumeIntegralInRange<std::int32_t>(1, 40);
  }
  const std::uint32_t bitAddress = pickBitEdge(in);
  const std::uint32_t address = lSize == 0 ? bitAddress : bitAddress / 8 + in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
  const std::size_t n = lSize > 0 ? static_cast<std::size_t>(lSize) : 1;
  std::uint8_t* buf = g_buffers->buffer(n, in.ConsumeBool());
  const bool nullBuffer = in.ConsumeIntegralInRange<std::uint8_t>(0, 31) == 0;
  const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
  static std::uint8_t expectedBuf[kMaxSize]; // the buffer as it must be after the call
  for (std::size_t i = 0; i < n; ++i) expectedBuf[i] = buf[i] = static_cast<std::uint8_t>(fill + i * 3);
  auto* area = reinterpret_cast<std::uint8_t*>(&g_processArea);
  std::memcpy(g_before.data(), area, sizeof g_processArea);

  std::int32_t r;
  if (write)
    r = g_table.IODrvFctWriteOutputs(address, lSize, nullBuffer ? nullptr : buf, d);
  else
    r = g_table.IODrvFctReadInputs(address, lSize, nullBuffer ? nullptr : buf, d);
  FUZZ_CHECK(r == (nullBuffer ? 0 : 1), "process data result");

  // Where the request lands, by the reference.
  reference::Found f;
  if (!nullBuffer && lSize >= 0) {
    const std::uint64_t a = lSize == 0 ? std::uint64_t{address} : std::uint64_t{address} * 8;
    const std::uint64_t s = lSize == 0 ? 0 : std::uint64_t(lSize) * 8 - 1;
    f = reference::find(g_modules, g_nModules, write, a, s);
  }
  std::uint8_t* sub = nullptr;
  if (f.module >= 0) {
    ModuleRecord& rec = reinterpret_cast<ProcessArea*>(g_before.data())->aModule[f.module];
    sub = (write ? rec.abOutputs : rec.abInputs) + f.byte;
  }
  // The expected area: g_before with the request's bytes applied.
  if (sub != nullptr) {
    const auto m = static_cast<std::uint8_t>(1u << (address % 8));
    if (write && lSize == 0)
      *sub = static_cast<std::uint8_t>((buf[0] & m) != 0 ? *sub | m : *sub & ~m);
    else if (write)
      std::memcpy(sub, buf, n);
    else if (lSize == 0)
      expectedBuf[0] = static_cast<std::uint8_t>((*sub & m) != 0 ? expectedBuf[0] | m : expectedBuf[0] & ~m);
    else
      std::memcpy(expectedBuf, sub, n);
  }
  fuzzhost::checkSame(area, g_before.data(), sizeof g_processArea,
                      "the process area changed where the request does not lie");
  fuzzhost::checkSame(buf, expectedBuf, n, "the host buffer differs from the reference");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host.fill();
  g_buffers = std::make_unique<fuzzhost::EdgeBuffers>(kMaxSize);
  std::memset(&g_table, 0, sizeof g_table);
  FUZZ_CHECK(IODrvInit(&g_host.services, &g_table) == 1, "IODrvInit");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FUZZ_CHECK(g_table.IODrvFctStartConfigureIONet(0) == 1, "StartConfigureIONet");
  g_nModules = 0;
  std::memset(&g_processArea, 0, sizeof g_processArea);
  for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    const std::uint32_t d = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint32_t>();
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        FUZZ_CHECK(g_table.IODrvFctStartConfigureIONet(d) == 1, "StartConfigureIONet");
        g_nModules = 0;
        break;
      case 1:
        configureModule(in, d);
        break;
      case 2:
        configureDevice(in, d);
        break;
      case 3:
      case 4:
        checkProcessData(in, true, d);
        break;
      default:
        checkProcessData(in, false, d);
    }
  }
  return 0;
}
