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

// The files of the capture file at path, read twice a record at a time, so
// that what it holds does not grow with the capture's length: once for the
// counts, the cycles and the net, once for the load and the stimulus. header:
// the capture's. false: the capture cannot be read (readError says where) or
// nothing can be exported (out.error says why).
bool exportCaptureFile(const std::string& path, capture::CaptureHeader& header, Export& out,
                       capture::ReadError& readError);

}  // namespace rec
