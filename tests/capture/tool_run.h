// What the tests that run iodrv-sim and iodrv-rec as a user does share: a
// folder of their own, files in and out of it, and a tool run with its
// standard output and standard error apart.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tool_test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void spill(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

// A copy that can be loaded or run.
inline void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  if (!in || !out) throw std::runtime_error("cannot copy " + from);
  chmod(to.c_str(), 0755);
}

// A shell command line: its exit status (-1 when it did not exit) and its
// standard output.
inline ToolRun runCommand(const std::string& cmd) {
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A tool with its arguments (the emulator first where there is one), run in
// a shell; its standard error goes through DIR/stderr.txt.
inline ToolRun run(const std::string& tool, const std::string& args, const std::string& dir) {
  const std::string err = dir + "/stderr.txt";
  ToolRun r = runCommand(tool + " " + args + " 2>" + err);
  r.err = slurp(err);
  return r;
}

// The words of a command line (the build's emulator, IODRV_EMULATOR, before
// a program it is to run; none when there is no emulator).
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// Starts argv (looked up in PATH) with its standard output and standard
// error to the files `out` and `err`, without a shell; its pid, -1 when it
// could not start.
inline pid_t spawnTool(std::vector<std::string> argv, const std::string& out, const std::string& err) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a process spawnTool started: its exit status, 128 + the signal
// when a signal ended it, -1 when there is none to wait for.
inline int waitTool(pid_t pid) {
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A folder below /tmp, removed with everything in it (kept with
// IODRV_KEEP_CAPTURES=1 for a look).
class Folder {
 public:
  explicit Folder(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = t;
  }
  ~Folder() {
    if (std::getenv("IODRV_KEEP_CAPTURES") != nullptr) return;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  // The host-program stand-ins iodrv-sim loads from its --lib-dir, copied
  // from the build's folder BIN.
  void hostPrograms(const std::string& bin) const {
    for (int level = 1; level <= 4; ++level) {
      const std::string hp = "/hostprog" + std::to_string(level) + ".so";
      copyFile(bin + hp, dir_ + hp);
    }
  }

 private:
  std::string dir_;
};

}  // namespace tool_test
