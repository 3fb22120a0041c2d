// iodrv-rec: reads what the recording proxy captured.
//
//   iodrv-rec dump [--json] FILE   one line per record, cycles numbered;
//                                  --json: JSON Lines, the header first
//
// Exit status: 0 done, 2 usage, 3 the capture cannot be read (the message
// names the byte offset).
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture_reader.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: iodrv-rec dump [--json] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf(
        "usage: iodrv-rec dump [--json] FILE\n"
        "  prints a capture of the recording proxy, one line per record with cycles numbered;\n"
        "  --json prints JSON Lines (the header first). Exit: 0 ok, 2 usage, 3 unreadable capture.\n");
    return 0;
  }
  if (std::strcmp(argv[1], "dump") != 0) return usage();
  bool json = false;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0)
      json = true;
    else if (argv[i][0] == '-' && argv[i][1] != '\0')
      return usage();
    else if (file == nullptr)
      file = argv[i];
    else
      return usage();
  }
  if (file == nullptr) return usage();
  capture::Capture c;
  capture::ReadError e;
  if (!capture::readCaptureFile(file, c, e)) {
    std::fprintf(stderr, "iodrv-rec: %s: %s\n", file, e.message().c_str());
    return 3;
  }
  std::printf("%s\n", capture::headerLine(c, json).c_str());
  for (const std::string& line : capture::dumpLines(c, json)) std::printf("%s\n", line.c_str());
  return 0;
}
