#!/usr/bin/env bash
# Builds the benchmarks (optimised, x86_64) and runs them: the cyclic entries
# (the first tables in the README), then the recording proxy's cost per
# recorded call (bench_capture). Extra options go to Google Benchmark.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh"
(cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench --target bench_cyclic bench_capture -- -j2)
"$repo/build/bench/bin/bench_cyclic" --benchmark_min_time=0.05 "$@"
"$repo/build/bench/bin/bench_capture" --benchmark_min_time=0.05 "$@"
