// iodrv-dp: halvex's DP master and the simulated slaves on a serial line.
//   iodrv-dp master --line DEVICE --net FILE ...   a host with the master (iodrv_dp_master.cpp)
//   iodrv-dp slaves --line DEVICE --net FILE ...   the net's simulated slaves (iodrv_dp_slaves.cpp)
#include <cstdio>
#include <cstring>

int dp_master_main(int argc, char** argv);
int dp_slaves_main(int argc, char** argv);

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: iodrv-dp master --line DEVICE --net FILE [options]   the DP master on a serial line\n"
               "       iodrv-dp slaves --line DEVICE --net FILE [options]   the net's simulated slaves on one\n"
               "'iodrv-dp master --help' and 'iodrv-dp slaves --help' list each one's options.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "master") == 0) return dp_master_main(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "slaves") == 0) return dp_slaves_main(argc - 1, argv + 1);
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc >= 2) std::fprintf(stderr, "iodrv-dp: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
