#!/usr/bin/env bash
# The DP master's bus cycle on a pty pair, measured: for the sample net (at
# its 45.45 kbit/s) and the 32-slave net (dp32.net, 1.5 Mbit/s), in one run,
# iodrv-dp master and iodrv-dp slaves as two processes (dp-pty-pair) for
# SECONDS each (default 10), and iodrv-dp master --stats: the bus cycle's
# wall time (median, 99th percentile, worst) from the first bus cycle with
# every slave in data exchange, beside the modeled line's floor for the same
# net at the same rate, and the master thread's CPU per bus cycle
# (CLOCK_THREAD_CPUTIME_ID over those bus cycles) beside its baseline in the
# same run (the same master and net on the modeled line, no system call and
# no wait). Builds first (its output
# on standard error). Not part of the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
(cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default --target dp-pty-pair iodrv-dp) >&2
bin=$repo/build/default/bin
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for net in sample.net dp32.net; do
  echo "== $net, $seconds s on a pty pair"
  "$bin/dp-pty-pair" "$repo/world/nets/$net" --seconds "$seconds" --stats 2>/dev/null | sed -n '/^-- statistics/,$p'
done
