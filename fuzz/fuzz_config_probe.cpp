// The configuration-file probe with any file: any contents, any size the
// host reports (negative, 0, smaller or larger than the contents), a read
// that delivers fewer bytes than asked, an open that fails. The probe must
// answer exactly whether the key occurs in what was read, up to its first 0
// byte, open and close the file in pairs and keep nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "fpga/backend_select.h"
#include "frame/driver.h"
#include "fuzz_host.h"

namespace {

fuzzhost::Host g_host;
alignas(8) IODrvFunctionTable g_table;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host.fill();
  // Services in place for the probe (the driver reaches them through the
  // table IODrvInit was given).
  std::memset(&g_table, 0, sizeof g_table);
  IODrvInit(&g_host.services, &g_table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzzhost::Host& h = g_host;
  h.filePresent = in.ConsumeIntegralInRange<std::uint8_t>(0, 15) != 0;
  h.openFails = in.ConsumeIntegralInRange<std::uint8_t>(0, 15) == 0;
  const std::uint8_t sizeKind = in.ConsumeIntegralInRange<std::uint8_t>(0, 5);
  h.delivered = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
  h.file = in.ConsumeRemainingBytesAsString();
  switch (sizeKind) {
    case 0: h.reportedSize = -1; break;
    case 1: h.reportedSize = INT_MIN; break;
    case 2: h.reportedSize = 0; break;
    case 3: h.reportedSize = static_cast<IODrvSWord>(h.file.size() / 2); break;  // smaller than the file
    case 4: h.reportedSize = static_cast<IODrvSWord>(h.file.size() + 4096); break; // larger
    default: h.reportedSize = static_cast<IODrvSWord>(h.file.size());
  }
  h.opens = h.closes = 0;

  // What a reader of the file gets: as many bytes as the size says and the
  // read delivers, up to the first 0 byte.
  std::string seen;
  if (h.filePresent && !h.openFails && h.reportedSize > 0) {
    seen = h.file.substr(0, std::min(static_cast<std::size_t>(h.reportedSize), h.delivered));
    seen.resize(std::strlen(seen.c_str()));
  }
  for (const char* key : {"ISABusWidth=32", "LPCInputFunc=P"}) {
    const bool expected = seen.find(key) != std::string::npos;
    FUZZ_CHECK(configFileContains(key) == expected, "the probe's answer");
    FUZZ_CHECK(h.opens == h.closes, "the file left open");
  }
  return 0;
}
