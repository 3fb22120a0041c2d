// iodrv-sim --replay: a capture of a host and a driver (capture/FORMAT.md)
// made into a simulated host, the recorded entry calls made again against a
// driver built here, and everything the two sessions show the host compared,
// each difference named by record, cycle and entry.
#pragma once

#include <cstdint>
#include <string>

struct ReplayOptions {
  std::string capture;  // the capture file
  std::string library;  // the driver to replay against: NAME.so, or NAME.dll on the emulated CPU
  std::string libDir;   // where the host-program stand-ins (hostprogN.so) are
  std::uint64_t maxDiffs = 10;
};

// The deliverable a capture was recorded for ("qmxdrv" or "halvex"), or
// empty with error (the reader's message, naming the byte offset).
std::string replayDeliverable(const std::string& capture, std::string& error);

// Replays and prints the summary and the first differences on standard
// output. Returns 0 identical, 1 different (or the driver could not be
// loaded or started), 3 the capture cannot be read (said on stderr).
int runReplay(const ReplayOptions& options);
