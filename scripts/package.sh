#!/usr/bin/env bash
# Builds the Windows DLLs and makes the release archive:
# build/mingw/iodrv-1.3.0-win32.zip (with its .sha256) holding qmxdrv.dll,
# halvex.dll, INSTALL.txt, a sample DAV3I.CFG and SHA256SUMS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset mingw >/dev/null
cmake --build --preset mingw -- -j2
(cd build/mingw && cpack -G ZIP)
ls -l build/mingw/iodrv-*-win32.zip*
