#!/usr/bin/env bash
# Builds the benchmarks (optimised, x86_64) and runs them: the cyclic entries
# (the first tables in docs/benchmarks.md), then the recording proxy's cost per
# recorded call (bench_capture), then the DP master's bus cycle beside its
# floor and its host CPU per bus cycle (bench_dp). Extra options go to Google
# Benchmark. The build's output goes to standard error, so standard output is
# the benchmarks'.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" >&2
(cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench --target bench_cyclic bench_capture bench_dp -- -j2) >&2
"$repo/build/bench/bin/bench_cyclic" --benchmark_min_time=0.05 "$@"
"$repo/build/bench/bin/bench_capture" --benchmark_min_time=0.05 "$@"
"$repo/build/bench/bin/bench_dp" --benchmark_min_time=0.05 "$@"
