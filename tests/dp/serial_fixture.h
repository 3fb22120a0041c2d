// A pty pair with the DP master on one end and a net's simulated slaves on
// the other, for the serial line's tests (no test framework in here: the
// cyclic-path program uses it as well).
#pragma once

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dp/master.h"
#include "dp/serial_line.h"
#include "world/dp_serial.h"
#include "world/dp_slave.h"
#include "world/profibus_net.h"

namespace dptest {

struct PtyPair {
  int master = -1, slave = -1;
  std::string slave_path;
  PtyPair() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) slave_path = name;
  }
  ~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // The master end as a line device ("fd:N"): the line closes it.
  std::string give_master() {
    const std::string s = "fd:" + std::to_string(master);
    master = -1;
    return s;
  }
};

// The net's slaves served on the pty's slave end by a thread; the records
// in an area with the master's header (address 2, the baud rate code,
// TSET 1).
struct SerialBus {
  PtyPair pty;
  std::unique_ptr<ProcessArea> area = std::make_unique<ProcessArea>();
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  std::unique_ptr<dp::SerialLine> line;
  std::unique_ptr<dp::Master> master;
  std::atomic<bool> stop{false}, opened{false};
  world::ServeCounters served;
  std::string serve_error;
  int serve_status = -1;
  std::thread server;

  SerialBus(std::uint32_t code, const std::vector<NetSlave>& net) {
    area->ucBusParam2 = 2;
    area->ulBusParam3 = code;
    area->ucBusParam11 = 1;
    for (std::size_t i = 0; i < net.size(); ++i) {
      world::write_record(area->aModule[i], world::setup_of(net[i]));
      slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(net[i])));
    }
  }
  std::uint32_t baud() const { return dp::timing_for_code(area->ulBusParam3)->baud; }
  // Starts the slaves' thread and opens the master's line; false with
  // `error` when either cannot be.
  bool open(int latency_us, std::string& error) {
    dp::SerialOptions so;
    so.device = pty.slave_path;
    so.baud = baud();
    so.latency_us = latency_us;
    std::vector<world::Station*> stations;
    for (auto& s : slaves) stations.push_back(s.get());
    world::ServeOptions extra;
    extra.opened = [this](const std::string&) { opened = true; };
    extra.counters = &served;
    server = std::thread([this, so, stations, extra] {
      serve_status = world::serve_stations(so, stations, stop, serve_error, extra);
      opened = true;
    });
    while (!opened) std::this_thread::yield();
    if (serve_status > 0) {
      error = serve_error;
      return false;
    }
    dp::SerialOptions mo = so;
    mo.device = pty.give_master();
    line = dp::SerialLine::open(mo, error);
    return line != nullptr;
  }
  // Stops and joins the slaves' thread: their state may be read after it.
  void halt() {
    stop = true;
    if (server.joinable()) server.join();
  }
  ~SerialBus() { halt(); }
};

}  // namespace dptest
