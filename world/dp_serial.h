// Simulated DP slaves answering on a serial port (Linux): what a master on
// the other end of the line (another machine, or another process on a pty
// pair) talks to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dp/serial_line.h"
#include "world/dp_slave.h"

namespace world {

struct ServeCounters {
  std::uint32_t requests = 0;  // whole telegrams for one of the stations (or a broadcast)
  std::uint32_t answers = 0;   // answers written
  std::uint32_t dropped = 0;   // octets dropped: a parity or framing error, or no telegram
  std::uint32_t hangups = 0;   // the other end was gone (a pty whose master end closed)
};

struct ServeOptions {
  // Called once the port is open, with the line's description.
  std::function<void(const std::string&)> opened;
  // Called on the serving thread after each request was answered (or not):
  // the place to look at the stations' states.
  std::function<void()> after_request;
  ServeCounters* counters = nullptr;
};

// Answers on a serial port for a set of stations until `stop` is set (looked
// at every 50 ms at least): frames the requests, hands each to the addressed
// station (a broadcast to all of them, answered by none), waits the answer's
// delay (Tsdr, or the `late` fault's) from the request's end, writes the
// answer. A station's time is the line's clock in bit times. Returns 0 when
// stopped, 1 with `error` when the port cannot be opened.
int serve_stations(const dp::SerialOptions& o, std::vector<Station*> stations, const std::atomic<bool>& stop,
                   std::string& error, const ServeOptions& extra = {});

}  // namespace world
