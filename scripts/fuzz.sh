#!/usr/bin/env bash
# The fuzz targets (fuzz/, clang with libFuzzer, ASan+UBSan, integer checks).
#
#   scripts/fuzz.sh [SECONDS]     replay every committed corpus, then fuzz each
#                                 target for SECONDS (default 60; 0: replay only)
#   scripts/fuzz.sh --merge SECS  fuzz each target for SECS into a scratch
#                                 corpus and merge what adds coverage into the
#                                 committed one (fuzz/corpus/TARGET), minimised
#
# Each input has a one-second timeout. A finding stops the run; libFuzzer
# writes the input as crash-* / timeout-* in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j2

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=${1:-60}
bin=build/fuzz/bin
findings=build/fuzz/findings
mkdir -p "$findings"
targets="fuzz_qmxdrv_isa fuzz_qmxdrv_vm fuzz_qmxdrv_lpc fuzz_qmxdrv_pci fuzz_halvex fuzz_config_probe fuzz_sim_inputs fuzz_capture_reader fuzz_fdl_framer fuzz_dp_master fuzz_dp_slave"
opts=(-timeout=1 -rss_limit_mb=2048 -artifact_prefix="$findings/")

printf '%-18s %8s %10s %8s %8s\n' target corpus executions exec/s seconds
for t in $targets; do
  corpus=fuzz/corpus/$t
  mkdir -p "$corpus"
  # Replay: every committed input once.
  "$bin/$t" "${opts[@]}" -runs=0 "$corpus" >"$findings/$t.replay.log" 2>&1 || {
    cat "$findings/$t.replay.log"
    echo "fuzz: $t fails on its committed corpus" >&2
    exit 1
  }
  [ "$seconds" -gt 0 ] || { printf '%-18s %8s %10s %8s %8s\n' "$t" "$(ls "$corpus" | wc -l)" replayed - -; continue; }
  scratch=$(mktemp -d)
  cp "$corpus"/* "$scratch"/ 2>/dev/null || true
  "$bin/$t" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 "$scratch" >"$findings/$t.log" 2>&1 || {
    tail -40 "$findings/$t.log"
    echo "fuzz: $t found a fault (input in $findings/)" >&2
    rm -rf "$scratch"
    exit 1
  }
  if [ $merge = 1 ]; then
    "$bin/$t" "${opts[@]}" -merge=1 "$corpus" "$scratch" >"$findings/$t.merge.log" 2>&1
  fi
  rm -rf "$scratch"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$findings/$t.log")
  printf '%-18s %8s %10s %8s %8s\n' "$t" "$(ls "$corpus" | wc -l)" "$runs" "$rate" "$seconds"
done
