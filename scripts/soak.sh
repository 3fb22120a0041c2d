#!/usr/bin/env bash
# The soak: CYCLES (default 10,000,000) PLC cycles of qmxdrv on each board and
# of halvex on the sample net, with a counting allocator in front of malloc.
# Fails on any allocation, log line or wrong looped-back data in the cycles.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target iodrv-soak -- -j2
exec build/default/bin/iodrv-soak "${1:-10000000}"
