// libiodrv-dp's C interface as a host calls it: the errors it returns with
// their texts, the rate taken from the area, the messages, the thread's
// start and stop, the status of a record. The master runs on one end of a
// pty pair with nothing on the other (every slave times out).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "dp/iodrv_dp.h"
#include "profibus/halvex.h"

namespace {

struct Pty {
  int master = -1;
  std::string pts;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    pts = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

// An area as halvex builds it: master address 2, the baud rate code, one
// record at station 3 with 2 input and 2 output octets.
std::unique_ptr<ProcessArea> area(std::uint32_t code) {
  auto a = std::make_unique<ProcessArea>();
  a->ucBusParam2 = 2;
  a->ulBusParam3 = code;
  a->ucBusParam11 = 1;
  ModuleRecord& r = a->aModule[0];
  r.ucInUse = 0xFF;
  r.ucTag = 3;
  r.ucWdFact1 = 10;
  r.ucWdFact2 = 20;
  r.ucMinTsdr = 11;
  r.usIdentNumber = 0x8031;
  r.ucInputBytes = r.ucOutputBytes = 2;
  r.ucStationStatus = 0x88;
  r.usCfgLen = 2;
  r.abCfg[0] = 0x11;
  r.abCfg[1] = 0x21;
  return a;
}

struct OpenCase {
  const char* what;
  bool null_area;
  const char* line;  // "PTS" is the pty's path
  std::uint32_t code;
  int tsl, rt_priority;
  int expect;
  const char* says;  // a part of the error text
};

// Each way iodrv_dp_open refuses, with its code and a text that says why.
TEST(IodrvDpC, OpenRefusesWithACodeAndAText) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const OpenCase cases[] = {
      {"no area", true, "PTS", 6, -1, 0, IODRV_DP_EARG, "may not be null"},
      {"a slot time out of range", false, "PTS", 6, 70000, 0, IODRV_DP_EARG, "tsl"},
      {"a priority out of range", false, "PTS", 6, -1, 100, IODRV_DP_EARG, "rt_priority"},
      {"a description that does not parse", false, "PTS,speed=3", 6, -1, 0, IODRV_DP_ELINE, "speed"},
      {"a device that is not there", false, "/dev/no-such-port", 6, -1, 0, IODRV_DP_ELINE, "/dev/no-such-port"},
      {"a baud rate code without timing, no rate named", false, "PTS", 5, -1, 0, IODRV_DP_EAREA, "baud rate code 5"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = area(c.code);
    std::string line = c.line;
    if (line.rfind("PTS", 0) == 0) line = pty.pts + line.substr(3);
    iodrv_dp_options o;
    iodrv_dp_default_options(&o);
    o.tsl = c.tsl;
    o.rt_priority = c.rt_priority;
    iodrv_dp_master* m = reinterpret_cast<iodrv_dp_master*>(1);
    char error[512] = "";
    EXPECT_EQ(iodrv_dp_open(c.null_area ? nullptr : a.get(), line.c_str(), &o, &m, error, sizeof error), c.expect);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
  }
}

// Opened on a pty with no slave: the rate from the area's baud rate code
// (or the description's), the line's description first among the
// messages, the thread started and stopped once each, the record's status.
TEST(IodrvDpC, RunsStopsAndReportsOnAPty) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  auto a = area(6);
  iodrv_dp_master* m = nullptr;
  char error[512] = "";
  // latency=0: a slot time of 200 us each for the live list's 126 polls.
  ASSERT_EQ(iodrv_dp_open(a.get(), (pty.pts + ",latency=0").c_str(), nullptr, &m, error, sizeof error), IODRV_DP_OK)
      << error;
  iodrv_dp_cycle_stats st;
  ASSERT_EQ(iodrv_dp_read_stats(m, &st), IODRV_DP_OK);
  EXPECT_EQ(st.baud, 1500000u);
  ASSERT_GE(iodrv_dp_message_count(m), 1u);
  EXPECT_EQ(std::string(iodrv_dp_message(m, 0)).rfind("line: " + pty.pts, 0), 0u) << iodrv_dp_message(m, 0);
  EXPECT_EQ(iodrv_dp_message(m, iodrv_dp_message_count(m)), nullptr);
  EXPECT_EQ(iodrv_dp_stop(m), IODRV_DP_ESTATE);  // not running
  ASSERT_EQ(iodrv_dp_run(m, error, sizeof error), IODRV_DP_OK) << error;
  EXPECT_EQ(iodrv_dp_run(m, error, sizeof error), IODRV_DP_ESTATE);
  EXPECT_NE(std::string(error).find("runs already"), std::string::npos);
  for (int k = 0; k < 2000 && (iodrv_dp_read_stats(m, &st), st.bus_cycles < 3); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(iodrv_dp_stop(m), IODRV_DP_OK);
  iodrv_dp_slave_status s;
  std::uint64_t cycles = 0;
  ASSERT_EQ(iodrv_dp_read_slave(m, 0, &s, &cycles), IODRV_DP_OK);
  EXPECT_GE(cycles, 3u);
  EXPECT_EQ(s.in_use, 0xFF);
  EXPECT_EQ(s.station, 3);
  EXPECT_EQ(s.state, IODRV_DP_WAIT_DIAG);
  EXPECT_EQ(s.live, 0);
  EXPECT_GT(s.timeouts, 0u);
  EXPECT_EQ(s.timeouts, s.requests);
  EXPECT_STREQ(iodrv_dp_state_name(s.state), "wait for diagnosis");
  EXPECT_STREQ(iodrv_dp_state_name(99), "?");
  EXPECT_EQ(iodrv_dp_read_slave(m, 128, &s, nullptr), IODRV_DP_EARG);
  EXPECT_EQ(iodrv_dp_read_slave(m, -1, &s, nullptr), IODRV_DP_EARG);
  iodrv_dp_slave_status all[128];
  ASSERT_EQ(iodrv_dp_snapshot(m, all, nullptr), IODRV_DP_OK);
  EXPECT_EQ(all[0].requests, s.requests);
  EXPECT_EQ(all[1].in_use, 0);
  iodrv_dp_close(m);
  iodrv_dp_close(nullptr);
}

// A rate the description names wins over the area's code; a code without
// timing then opens.
TEST(IodrvDpC, TheDescriptionsRateWinsOverTheAreas) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  auto a = area(5);
  iodrv_dp_master* m = nullptr;
  char error[512] = "";
  ASSERT_EQ(iodrv_dp_open(a.get(), (pty.pts + ",baud=500000,latency=0").c_str(), nullptr, &m, error, sizeof error),
            IODRV_DP_OK)
      << error;
  iodrv_dp_cycle_stats st;
  ASSERT_EQ(iodrv_dp_read_stats(m, &st), IODRV_DP_OK);
  EXPECT_EQ(st.baud, 500000u);
  iodrv_dp_close(m);
}

// A rate in the description that differs from the area's code's is said,
// with both rates: the master's bit times and the start-up's figures stay
// the code's. The same rate, or none named, says nothing of it.
TEST(IodrvDpC, ARateOtherThanTheAreasIsSaid) {
  struct Case {
    std::uint32_t code;
    const char* extra;  // appended to the pty's path
    const char* says;   // nullptr: no such message
  };
  const Case cases[] = {
      {11, ",baud=1500000,latency=0",
       "the line runs at 1500000 bit/s, not at the area's baud rate code 11 (45450 bit/s)"},
      {6, ",baud=45450,latency=0", "the line runs at 45450 bit/s, not at the area's baud rate code 6 (1500000 bit/s)"},
      {6, ",baud=1500000,latency=0", nullptr},
      {6, ",latency=0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Pty pty;
    ASSERT_GE(pty.master, 0);
    auto a = area(c.code);
    iodrv_dp_master* m = nullptr;
    char error[512] = "";
    ASSERT_EQ(iodrv_dp_open(a.get(), (pty.pts + c.extra).c_str(), nullptr, &m, error, sizeof error), IODRV_DP_OK)
        << error;
    std::string all;
    for (std::size_t i = 0; i < iodrv_dp_message_count(m); ++i) all += std::string(iodrv_dp_message(m, i)) + "\n";
    if (c.says != nullptr)
      EXPECT_NE(all.find(c.says), std::string::npos) << all;
    else
      EXPECT_EQ(all.find("the line runs at"), std::string::npos) << all;
    iodrv_dp_close(m);
  }
}

}  // namespace
