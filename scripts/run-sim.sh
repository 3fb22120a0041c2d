#!/usr/bin/env bash
# Builds the libraries and the simulated host (installing missing packages
# first), then runs iodrv-sim with the given options (none: its defaults).
# Everything the build says goes to standard error, so standard output is
# exactly iodrv-sim's. Relative paths in the options are taken from where you
# run this script. Once built, build/default/bin/iodrv-sim takes the same
# options directly.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" >&2
(cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default --target iodrv-sim) >&2
exec "$repo/build/default/bin/iodrv-sim" "$@"
