// iodrv-rec: reads what the recording proxy captured.
//
//   iodrv-rec dump [--json] FILE   one line per record, cycles numbered;
//                                  --json: JSON Lines, the header first
//   iodrv-rec export FILE [--out PREFIX] [--force]
//                                  iodrv-sim's input files from the capture:
//                                  PREFIX.net (halvex), PREFIX.load and
//                                  PREFIX.stim (the recorded cycles)
//
// Exit status: 0 done, 1 export: nothing exportable or a file that cannot be
// written, 2 usage, 3 the capture cannot be read (the message names the byte
// offset).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "iodrv_rec_export.h"

namespace {

const char kUsage[] =
    "usage: iodrv-rec dump [--json] FILE\n"
    "       iodrv-rec export FILE [--out PREFIX] [--force]\n";

// The usage text, after what was wrong with the command line when there is
// something to say.
int usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "iodrv-rec: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

std::string given(const char* what) { return std::string("'") + what + "'"; }

// A path as one word for a POSIX shell: as it is when it holds only
// characters no shell treats specially, else in single quotes (a quote
// itself as '\'').
std::string shellWord(const std::string& path) {
  bool plain = !path.empty();
  for (const char ch : path)
    plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) != 0 || std::strchr("/._-+,:@%", ch) != nullptr);
  if (plain) return path;
  std::string w = "'";
  for (const char ch : path) {
    if (ch == '\'')
      w += "'\\''";
    else
      w += ch;
  }
  w += '\'';
  return w;
}

int dump(int argc, char** argv) {
  bool json = false;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0 && json)
      return usage("--json is given twice");
    else if (std::strcmp(argv[i], "--json") == 0)
      json = true;
    else if (argv[i][0] == '-' && argv[i][1] != '\0')
      return usage("dump has no option " + given(argv[i]));
    else if (file == nullptr)
      file = argv[i];
    else
      return usage("one capture at a time: " + given(file) + " and " + given(argv[i]));
  }
  if (file == nullptr) return usage("dump needs a capture file");
  // Read twice, a record at a time: first to check the whole capture (one
  // that cannot be read prints nothing), then to print it.
  std::uint64_t records = 0;
  {
    capture::RecordStream s;
    capture::ReadError e;
    capture::Record r;
    bool ok = s.openFile(file, e);
    while (ok && s.next(r, e)) {
    }
    if (!ok || !e.what.empty()) {
      std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, e.message().c_str());
      return 3;
    }
    records = s.count();
  }
  capture::RecordStream s;
  capture::ReadError e;
  if (!s.openFile(file, e)) {
    std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, e.message().c_str());
    return 3;
  }
  std::printf("%s\n", capture::headerLine(s.header(), records, json).c_str());
  capture::Dumper dumper(json);
  capture::Record r;
  for (std::uint64_t n = 0; s.next(r, e); ++n) std::printf("%s\n", dumper.line(r, n).c_str());
  if (!e.what.empty()) {
    // The file changed between the two reads.
    std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, e.message().c_str());
    return 3;
  }
  return 0;
}

// Writes text whole to a file made for it; false with the reason.
bool writeFile(int fd, const std::string& text, std::string& why) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string withoutSuffix(const std::string& path) {
  const std::string suffix = ".iocap";
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return path.substr(0, path.size() - suffix.size());
  return path;
}

int exportFiles(int argc, char** argv) {
  const char* file = nullptr;
  const char* prefixArg = nullptr;
  bool force = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0) {
      if (force) return usage("--force is given twice");
      force = true;
    } else if (std::strcmp(argv[i], "--out") == 0) {
      if (prefixArg != nullptr) return usage("--out is given twice");
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage("--out needs a prefix or a directory");
      prefixArg = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage("export has no option " + given(argv[i]));
    } else if (file == nullptr) {
      file = argv[i];
    } else {
      return usage("one capture at a time: " + given(file) + " and " + given(argv[i]));
    }
  }
  if (file == nullptr) return usage("export needs a capture file");
  capture::CaptureHeader c;
  capture::ReadError e;
  rec::Export x;
  const bool ok = rec::exportCaptureFile(file, c, x, e);
  if (!e.what.empty()) {
    std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, e.message().c_str());
    return 3;
  }
  for (const std::string& note : x.notes) std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, note.c_str());
  if (!ok) {
    std::fprintf(stderr, "iodrv-rec: %s: nothing to export: %s\n", file, x.error.c_str());
    return 1;
  }

  // PREFIX, or a directory: the files go into it, named after the capture.
  std::string prefix = prefixArg != nullptr ? prefixArg : withoutSuffix(file);
  struct stat st;
  if (prefixArg != nullptr && (prefix.back() == '/' || (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))) {
    std::string base = withoutSuffix(file);
    if (const std::size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
    prefix += (prefix.back() == '/' ? "" : "/") + base;
  }
  struct stat cap;
  const bool capStat = stat(file, &cap) == 0;
  for (const rec::ExportFile& f : x.files) {
    const std::string path = prefix + f.suffix;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (path == file || (exists && capStat && st.st_dev == cap.st_dev && st.st_ino == cap.st_ino)) {
      std::fprintf(stderr, "iodrv-rec: %s is the capture itself; choose another --out\n", path.c_str());
      return 1;
    }
    if (exists && !force) {
      std::fprintf(stderr, "iodrv-rec: %s exists; --force replaces it\n", path.c_str());
      return 1;
    }
  }
  std::vector<std::string> made;
  for (const rec::ExportFile& f : x.files) {
    const std::string path = prefix + f.suffix;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
    std::string why;
    bool good = fd >= 0;
    if (!good) why = std::strerror(errno);
    if (good) made.push_back(path);
    if (good && !writeFile(fd, f.text, why)) good = false;
    if (fd >= 0 && close(fd) != 0 && good) {
      why = std::strerror(errno);
      good = false;
    }
    if (!good) {
      std::fprintf(stderr, "iodrv-rec: cannot write %s: %s\n", path.c_str(), why.c_str());
      for (const std::string& m : made)
        if (unlink(m.c_str()) == 0) std::fprintf(stderr, "iodrv-rec: removed %s\n", m.c_str());
      return 1;
    }
  }
  std::string run = std::string("iodrv-sim --driver ") + c.deliverableName();
  for (const rec::ExportFile& f : x.files) {
    std::printf("iodrv-rec: wrote %s%s (%zu lines)\n", prefix.c_str(), f.suffix.c_str(), f.lines);
    run += (f.suffix == ".net"    ? " --net "
            : f.suffix == ".load" ? " --load "
                                  : " --inputs ") +
           shellWord(prefix + f.suffix);
  }
  if (x.cycles != 0) {
    std::printf("iodrv-rec: cycles 1 to %llu of device 0\n", static_cast<unsigned long long>(x.cycles));
    run += " --cycles " + std::to_string(x.cycles) + " --timing-cycles 0";
  }
  std::printf("iodrv-rec: run it with: %s%s\n", run.c_str(), c.deliverable == capture::kHalvex ? "" : " --board BOARD");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf(
        "%s"
        "\n"
        "dump: prints a capture of the recording proxy, one line per record with\n"
        "  cycles numbered; --json prints JSON Lines (the header first).\n"
        "export: writes iodrv-sim's input files from a capture, next to it (FILE\n"
        "  without .iocap) or at --out PREFIX (a directory: the files go into it):\n"
        "  PREFIX.net for halvex, the modules it held when the first cycle began;\n"
        "  PREFIX.load, the calls of a cycle with each cycle's output bytes, and\n"
        "  PREFIX.stim, the input bytes the driver returned, from the cycle it\n"
        "  returned them on (device 0, cycles as dump numbers them). What the files\n"
        "  cannot say, and where the cycles end, is said on standard error. An\n"
        "  existing file is replaced only with --force; the capture never is.\n"
        "Exit: 0 ok, 1 nothing exportable or a file not written, 2 usage,\n"
        "3 unreadable capture.\n",
        kUsage);
    return 0;
  }
  if (std::strcmp(argv[1], "dump") == 0) return dump(argc, argv);
  if (std::strcmp(argv[1], "export") == 0) return exportFiles(argc, argv);
  return usage("no command " + given(argv[1]) + ": dump or export");
}
