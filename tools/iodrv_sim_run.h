// iodrv-sim's run of one driver: one cycle loop over a small per-driver
// world (qmxdrv on a board, halvex on a Profibus net), with the outputs
// written apart from it.
#pragma once

#include <string>
#include <vector>

#include "../world/board.h"
#include "../world/load.h"
#include "iodrv_sim_options.h"
#include "iodrv_sim_output.h"

class LoadedDriver;

// What a driver will not act on in the load and the stimulus, said before
// it runs: accesses and settings outside the FPGA's 1024 input and output
// bytes (qmxdrv) or outside every slave's range (halvex), settings for a
// cycle past the run.
std::vector<std::string> loadWarnings(const Options& opt, bool qmxdrv);

struct RunOutputs {
  OutputFile vcd, json;
};

// A driver as iodrv-sim runs it: false when it could not be loaded (said on
// stderr); on the DLL, each entry that faults says so on stderr.
bool readyToRun(LoadedDriver& driver);

// Runs one driver ("qmxdrv" or "halvex"): 0, or 1 when the driver or an
// output failed (said on stderr).
int runDriver(const Options& opt, const char* name, RunOutputs& outputs);
