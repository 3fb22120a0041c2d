// What halvex keeps of the bus description.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "profibus/halvex.h"

namespace {

// The first entry claims 300 entries, but only the first 128 pointers are set and the rest are
// null. BuildProcessArea must stop at 128. It copies entry 127 by value and keeps the claimed
// count of 300.
TEST(BusSnapshot, EntryCountIsCutTo128) {
  std::vector<BusDescEntry> entries(300);
  std::vector<const BusDescEntry*> pointers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].abCarried0[0] = static_cast<std::uint8_t>(i);
    pointers.push_back(i < 128 ? &entries[i] : nullptr); // past 128 nothing may be read
  }
  BusDescEntry first{};
  first.usEntryCount = 300;
  first.ppEntries = pointers.data();
  BusDesc bus{};
  bus.pFirstEntry = &first;
  std::memset(bus.abBusParam, 0xAB, sizeof bus.abBusParam);
  BuildProcessArea(&bus);
  EXPECT_EQ(g_busSnapshot.aEntries[127].abCarried0[0], 127);
  EXPECT_EQ(g_busSnapshot.firstEntry.usEntryCount, 300);
  // The bus parameter block is filled with 0xAB before the build. Byte 66 is the byte checked to
  // show the block reached the snapshot.
  EXPECT_EQ(g_busSnapshot.abBusParam[66], 0xAB);
}

} // namespace
