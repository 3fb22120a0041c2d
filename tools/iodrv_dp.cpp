// iodrv-dp: the DP master and the simulated slaves on a serial line.
#include <cstdio>
#include <cstring>

int dp_slaves_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "slaves") == 0) return dp_slaves_main(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "master") == 0) {
    std::fprintf(stderr, "iodrv-dp master: not in this build\n");
    return 2;
  }
  std::fprintf(stderr, "usage: iodrv-dp slaves --line DEVICE --net FILE [--baud N] [--json]\n");
  return 2;
}
