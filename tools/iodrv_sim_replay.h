// iodrv-sim --replay: a capture of a host and a driver (capture/FORMAT.md)
// made into a simulated host, the recorded entry calls made again against a
// driver built here, and everything the two sessions show the host compared,
// each difference named by record, cycle and entry.
#pragma once

#include <cstdint>
#include <string>

struct ReplayOptions {
  std::string capture;  // the capture file
  std::string libDir;   // NAME.so and the host-program stand-ins (hostprogN.so)
  std::string dllDir;   // NAME.dll, run on the emulated CPU; empty: NAME.so
  std::uint64_t maxDiffs = 10;
};

// Replays against the driver the capture was recorded for (NAME from the
// capture) and prints the summary and the first differences on standard
// output. Returns 0 identical, 1 different (or the driver could not be
// loaded or started), 3 the capture cannot be read (said on stderr).
int runReplay(const ReplayOptions& options);
