// `iodrv-dp slaves` as a process of its own on a pty's slave end, the
// master in this process on the master end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../capture/tool_run.h"
#include "serial_fixture.h"

namespace {

using tool_test::slurp;

// The program, under the build's emulator where there is one.
struct Process {
  // Set to -1 once the process has been waited for, so the destructor neither signals nor waits
  // for it again; a failed spawn leaves it at whatever spawnTool returned, and the tests check it
  // is positive.
  pid_t pid = -1;
  std::string out, err;
  Process(std::vector<std::string> args, const std::string& name) {
    std::vector<std::string> argv = tool_test::words(IODRV_EMULATOR);
    argv.push_back(IODRV_DP);
    argv.insert(argv.end(), args.begin(), args.end());
    // The pid of this test process in the names keeps the files of concurrent runs apart; stderr
    // goes to the same name with ".err" added.
    out = ::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".out";
    err = out + ".err";
    pid = tool_test::spawnTool(std::move(argv), out, err);
  }
  // Returns waitTool's result, the exit status, and forgets the pid so that the destructor does
  // not reap it a second time.
  int wait() {
    const int status = tool_test::waitTool(pid);
    pid = -1;
    return status;
  }
  // A process still running here, as after a failed ASSERT returned early, is killed outright and
  // reaped before both output files are removed.
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
    std::remove(out.c_str());
    std::remove(err.c_str());
  }
};

TEST(DpSlavesTool, ServesTheSampleNetUntilStopped) {
  dptest::PtyPair pty;
  ASSERT_FALSE(pty.slave_path.empty());
  // At 1.5 Mbit/s instead of the net's 45.45 kbit/s: the live list of 126
  // addresses is quicker.
  Process p({"slaves", "--line", pty.slave_path + ",latency=10000", "--net", SAMPLE_NET, "--baud", "1500000", "--json"},
            "dp_slaves");
  ASSERT_GT(p.pid, 0);
  ProfibusNet net;
  std::string error;
  ASSERT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  // The master reads the bus parameters and one module record per slave from this area; aModule[i]
  // takes the setup of the net's i-th slave, in the net's order.
  ProcessArea area{};
  area.ucBusParam2 = 2;
  area.ulBusParam3 = 6;
  area.ucBusParam11 = 1;
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    world::write_record(area.aModule[i], world::setup_of(net.slaves[i]));
  // The slaves' process has opened its end once it says so on stderr.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The poll also ends at the 20-second deadline without failing, and a timeout then shows as the
  // ASSERT on the slaves' states, which shares the same deadline.
  while (slurp(p.err).find("station 12") == std::string::npos && std::chrono::steady_clock::now() < until)
    usleep(10000);
  dp::SerialOptions o;
  o.device = pty.give_master();
  o.baud = 1500000;
  // The same latency allowance as the slaves' end was given in its --line text, at the same rate.
  o.latency_us = 10000;
  auto line = dp::SerialLine::open(o, error);
  ASSERT_TRUE(line) << error;
  dp::Master m(&area, *line);
  m.start();
  bool all = false;
  // One master cycle per pass, until every slave of the net has reached data exchange or the
  // deadline shared with the wait above runs out.
  while (!all && std::chrono::steady_clock::now() < until) {
    m.cycle();
    all = true;
    for (std::size_t i = 0; i < net.slaves.size(); ++i)
      all = all && m.state(static_cast<int>(i)) == dp::SlaveState::data_exch;
  }
  ASSERT_TRUE(all) << slurp(p.err);
  // A few more cycles with all slaves exchanging data before the stop, so data exchange is seen
  // working rather than only reached.
  for (int k = 0; k < 5; ++k) m.cycle();
  // SIGTERM is the stop the tool is expected to answer with status 0, having written each
  // station's two transitions and a JSON line in Data_Exch on stdout.
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0) << slurp(p.err);
  const std::string out = slurp(p.out), err = slurp(p.err);
  EXPECT_NE(err.find("1500000 bit/s ("), std::string::npos) << err;
  for (const NetSlave& s : net.slaves) {
    const std::string st = "station " + std::to_string(s.station) + ": ";
    EXPECT_NE(out.find(st + "Wait_Prm -> Wait_Cfg"), std::string::npos) << out;
    EXPECT_NE(out.find(st + "Wait_Cfg -> Data_Exch"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"station\": " + std::to_string(s.station) + ", \"state\": \"Data_Exch\""), std::string::npos)
        << out;
  }
}

TEST(DpSlavesTool, RefusesWhatItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"slaves", "--net", SAMPLE_NET}, 2, "--line DEVICE is needed"},
      {{"slaves", "--line", "/dev/null"}, 2, "--net FILE is needed"},
      {{"slaves", "--line", "/dev/null", "--net", SAMPLE_NET, "--baud", "fast"}, 2, "--baud fast"},
      {{"slaves", "--line", "/dev/null,parity=odd", "--net", SAMPLE_NET}, 2, "'parity=odd'"},
      {{"slaves", "--line", "/dev/null", "--net", "/nonexistent.net"}, 1, "/nonexistent.net"},
      {{"slaves", "--line", "/dev/null", "--net", SAMPLE_NET}, 1, "/dev/null: not a serial device"},
      {{"slaves", "--bogus"}, 2, "unknown option --bogus"},
  };
  // Status 2 for a missing, bad or unknown option, 1 for a net file or device that cannot be used;
  // each message must name the offending value.
  for (const Case& c : cases) {
    Process p(c.args, "dp_slaves_refuse");
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(p.wait(), c.status) << c.args.back();
    EXPECT_NE(slurp(p.err).find(c.text), std::string::npos) << slurp(p.err);
  }
}

}  // namespace
