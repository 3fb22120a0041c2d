// From a capture to iodrv-sim's own input files: for halvex a net file (one
// line per configured module, the bus line from the device description),
// and for either driver a load and a stimulus that make the recorded cycles
// again: the load the PLC program's ReadInputs and WriteOutputs calls of a
// cycle with the output bytes of each cycle, the stimulus the input bytes
// the recorded driver returned, from the cycle they were seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_reader.h"

namespace rec {

struct ExportFile {
  std::string suffix;  // ".net", ".load", ".stim"
  std::string text;
  std::size_t lines = 0;
};

struct Export {
  std::vector<ExportFile> files;
  // What the files cannot express, and where the cycles were cut; one line each.
  std::vector<std::string> notes;
  std::uint64_t cycles = 0;  // cycles the load and stimulus make (1..cycles)
  std::string error;         // nothing exportable: why
};

// The files of one capture; false (with error) when nothing can be exported.
bool exportCapture(const capture::Capture& capture, Export& out);

}  // namespace rec
