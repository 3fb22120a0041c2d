#!/usr/bin/env bash
# Builds all targets and runs every test: Linux x86_64 (plain and ASan+UBSan),
# Linux i386 under qemu-i386, and the Windows i686 DLLs (built and inspected);
# builds the benchmarks (optimised, -O3; scripts/bench.sh runs them); then the
# fuzz targets: every committed corpus replayed and each target
# fuzzed for IODRV_FUZZ_SECONDS (default 20) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in default asan i386 mingw; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j2
  ctest --preset "$preset"
done
echo "=== bench (built, not run)"
cmake --preset bench >/dev/null
cmake --build --preset bench -- -j2
echo "=== fuzz"
scripts/fuzz.sh "${IODRV_FUZZ_SECONDS:-20}"
