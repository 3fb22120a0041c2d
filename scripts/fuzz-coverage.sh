#!/usr/bin/env bash
# Line coverage of the drivers' copy and flush code by the committed fuzz
# corpora: the targets built with clang's source coverage, each corpus
# replayed once, the profiles merged and reported per file (llvm-cov).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage -- -j2 >/dev/null
out=build/fuzz-coverage/profiles
rm -rf "$out" && mkdir -p "$out"
bins=()
for t in fuzz_qmxdrv_isa fuzz_qmxdrv_vm fuzz_qmxdrv_lpc fuzz_qmxdrv_pci fuzz_halvex fuzz_config_probe; do
  LLVM_PROFILE_FILE="$out/$t.profraw" build/fuzz-coverage/bin/$t -runs=0 fuzz/corpus/$t >/dev/null 2>&1
  bins+=(-object "build/fuzz-coverage/bin/$t")
done
llvm-profdata merge -sparse "$out"/*.profraw -o "$out/all.profdata"
# The copy and flush code: qmxdrv's entries, image, back-ends; halvex's search and copies.
llvm-cov report "${bins[@]:1}" -instr-profile="$out/all.profdata" \
  fpga/process_data.cpp fpga/device_image.cpp fpga/isa_window.cpp fpga/isa32.cpp fpga/lpc.cpp fpga/pci_vm.cpp \
  profibus/process_data.cpp profibus/module_store.cpp profibus/process_area.cpp
