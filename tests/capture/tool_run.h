// What the tests that run iodrv-sim and iodrv-rec as a user does share: a
// folder of their own, files in and out of it, and a tool run with its
// standard output and standard error apart.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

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
