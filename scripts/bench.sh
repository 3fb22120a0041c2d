#!/usr/bin/env bash
# Builds the benchmarks (optimised, x86_64) and runs them; the table at the
# end is the one in the README. Extra options go to Google Benchmark.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" >&2
(cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench --target bench_cyclic) >&2
exec "$repo/build/bench/bin/bench_cyclic" --benchmark_min_time=0.05 "$@"
