#!/usr/bin/env bash
# The soak: CYCLES (default 10,000,000) PLC cycles of qmxdrv on each board and
# of halvex on the sample net with the native libraries, and DLL_CYCLES
# (default 1,000,000) with the production DLLs on the emulated CPU, with a
# counting allocator in front of malloc. Fails on any allocation, log line or
# wrong looped-back data in the cycles, and for a DLL also on a growth of the
# guest heap, an entry that faults or hands back the interrupt flag changed,
# or a call outside the cyclic-path rule. First dp-soak: a million modeled
# bus cycles of the DP master on the sample net with random faults (no
# allocation, no slave stuck, counters consistent, inputs the echo of the
# outputs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target iodrv-soak dp-soak -- -j2
build/default/bin/dp-soak 1000000
exec build/default/bin/iodrv-soak "${1:-10000000}" "${2:-1000000}"
