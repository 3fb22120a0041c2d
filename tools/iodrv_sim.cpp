// iodrv-sim: a command-line host that loads the driver libraries, starts
// them as the runtime does, runs PLC cycles of a load against a simulated
// board or Profibus net, and shows what the I/O costs: every bus access
// traced, statistics, a VCD waveform file, a JSON document.
//
// The parts: the option table (iodrv_sim_options.*), the cycle loop over a
// per-driver world (iodrv_sim_run.*), the output files and writers
// (iodrv_sim_output.*). Here: the order of things, from the command line to
// the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../world/board.h"
#include "host_cycle.h"
#include "iodrv_sim_options.h"
#include "iodrv_sim_output.h"
#include "iodrv_sim_replay.h"
#include "iodrv_sim_run.h"

void printBoardList(std::FILE* out) {
  for (int i = 0; i < kBoardCount; ++i)
    std::fprintf(out, "                      %-9s %s\n", kBoards[i].name, kBoards[i].description);
}

namespace {

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "iodrv-sim: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const int rc = parseOptions(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
  if (opt.libDir.empty()) opt.libDir = selfDir();
  if (opt.dll && opt.dllDir.empty()) {
#if IODRV_HAVE_EMU
    opt.dllDir = IODRV_DLL_DIR;
#else
    return fail("this build runs no DLLs: it was built without the i386 emulator\n(iodrv-sim --help lists the options)",
                2);
#endif
  }
  if (!opt.replay.empty()) {
    // The driver the capture was made with, from this build.
    ReplayOptions r;
    r.capture = opt.replay;
    r.libDir = opt.libDir;
    if (opt.dll) r.dllDir = opt.dllDir;
    r.maxDiffs = opt.maxDiffs;
    return runReplay(r);
  }
  // The sample net is an input of the simulated world, not a library: it is
  // the one beside this program whichever libraries --lib-dir names.
  if (opt.halvex && opt.net.empty()) opt.net = selfDir() + "/sample.net";

  // No output may be an input or another output: a usage error, before
  // anything is read or written.
  std::vector<NamedPath> inputs = {{"--load", opt.loadFile}, {"--inputs", opt.inputsFile}};
  if (opt.halvex) inputs.push_back({"--net", opt.net});
  std::vector<NamedPath> outputs;
  if (!opt.vcd.empty()) outputs.push_back({"--vcd", opt.vcd});
  if (!opt.json.empty()) outputs.push_back({"--json", opt.json});
  std::string error;
  if (!checkOutputs(inputs, outputs, error)) return fail(error + "\n(iodrv-sim --help lists the options)", 2);

  // Every input file is read and checked before any library runs.
  if (!opt.loadFile.empty() && !loadLoadFile(opt.loadFile, opt.load, error)) return fail(error, 1);
  if (opt.loadFile.empty()) opt.load = defaultQmxdrvLoad();
  if (!opt.inputsFile.empty() && !loadStimulusFile(opt.inputsFile, opt.stimulus, error)) return fail(error, 1);
  if (opt.halvex) {
    opt.loadedNet = std::make_unique<ProfibusNet>();
    if (!loadNet(opt.net, *opt.loadedNet, error)) return fail(error, 1);
    for (const std::string& w : opt.loadedNet->warnings) std::fprintf(stderr, "iodrv-sim: warning: %s\n", w.c_str());
  }
  for (const bool qmxdrv : {true, false})
    if (qmxdrv ? opt.qmxdrv : opt.halvex)
      for (const std::string& w : loadWarnings(opt, qmxdrv))
        std::fprintf(stderr, "iodrv-sim: warning: %s\n", w.c_str());

  // Every output is opened before any driver runs.
  RunOutputs out;
  if (!opt.vcd.empty() && !out.vcd.open(opt.vcd, error)) return fail(error, 1);
  if (!opt.json.empty() && !out.json.open(opt.json, error)) return fail(error, 1);

  int rc = 0;
  if (opt.qmxdrv) rc |= runDriver(opt, "qmxdrv", out);
  if (opt.halvex) rc |= runDriver(opt, "halvex", out);
  // A failed run's files are not put in place: they would look whole.
  if (rc != 0)
    for (OutputFile* o : {&out.vcd, &out.json})
      if (o->isOpen() && o->madeAtTheEnd()) {
        std::fprintf(stderr, "iodrv-sim: %s not written: the run failed%s\n", o->path().c_str(),
                     o->keepsEarlierFile() ? " (the file of that name is an earlier one, left as it was)" : "");
        o->discard();
      }
  if (!out.vcd.close(error)) rc = fail(error, 1);
  if (!out.json.close(error)) rc = fail(error, 1);
  if (opt.json != "-" && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0))
    rc = fail(std::string("cannot write the standard output: ") + std::strerror(errno), 1);
  return rc;
}
