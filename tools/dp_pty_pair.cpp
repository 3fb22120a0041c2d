// dp-pty-pair: `iodrv-dp slaves` and `iodrv-dp master` as two processes on
// the two ends of a new pty pair, for trying the master without a serial
// port and for measuring it (scripts/dp-pty-stats.sh).
//
//   dp-pty-pair NET [MASTER OPTIONS...]
//
// The slaves of NET get the pair's master end as an inherited descriptor
// (fd:N; their output goes to standard error), the master the pts path and
// the options given, its output as it is. Ends when the master ends (or at
// SIGINT/SIGTERM, passed on to the master), then stops the slaves; exits
// with the master's status (1 when a process cannot be started).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_cycle.h"

namespace {

volatile sig_atomic_t g_signal = 0;
extern "C" void on_pair_signal(int sig) { g_signal = sig; }

pid_t spawn(const std::vector<std::string>& args, int keep, int out) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (keep >= 0) fcntl(keep, F_SETFD, 0);
  if (out >= 0) dup2(out, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::fprintf(stderr, "dp-pty-pair: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: dp-pty-pair NET [MASTER OPTIONS...]\n"
                 "  iodrv-dp slaves of NET on one end of a new pty pair, iodrv-dp master on the other\n"
                 "  with the options given (iodrv-dp master --help lists them); the master's status.\n");
    return argc < 2 ? 2 : 0;
  }
  const int ptmx = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ptmx < 0 || grantpt(ptmx) != 0 || unlockpt(ptmx) != 0) {
    std::fprintf(stderr, "dp-pty-pair: no pty pair: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string pts = ptsname(ptmx);
  // Held open here too: neither end hangs up while one process starts.
  const int held = open(pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const std::string dp = selfDir() + "/iodrv-dp";
  const pid_t slaves = spawn({dp, "slaves", "--line", "fd:" + std::to_string(ptmx), "--net", argv[1]}, ptmx, 2);
  std::vector<std::string> master = {dp, "master", "--line", pts, "--net", argv[1]};
  for (int i = 2; i < argc; ++i) master.push_back(argv[i]);
  struct sigaction sa {};
  sa.sa_handler = on_pair_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const pid_t m = spawn(master, -1, -1);
  int status = 0;
  bool passed = false;
  for (;;) {
    const pid_t r = waitpid(m, &status, 0);
    if (r == m) break;
    if (r < 0 && errno == EINTR && g_signal != 0 && !passed) {
      kill(m, SIGTERM);
      passed = true;
    }
  }
  kill(slaves, SIGTERM);
  waitpid(slaves, nullptr, 0);
  if (held >= 0) close(held);
  close(ptmx);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
