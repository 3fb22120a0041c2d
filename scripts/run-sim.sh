#!/usr/bin/env bash
# Builds the libraries and the simulated host, then runs iodrv-sim with the
# given options (none: its defaults). Relative paths in the options are taken
# from where you run this script.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh"
(cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default --target iodrv-sim)
exec "$repo/build/default/bin/iodrv-sim" "$@"
