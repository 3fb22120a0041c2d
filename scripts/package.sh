#!/usr/bin/env bash
# Builds the Windows DLLs and makes the release archives in build/mingw, each
# with its .sha256:
#   iodrv-1.3.0-win32.zip        qmxdrv.dll and halvex.dll (stripped),
#                                INSTALL.txt, a sample DAV3I.CFG (both with
#                                CRLF line ends) and SHA256SUMS.txt
#   iodrv-1.3.0-win32-debug.zip  qmxdrv.dll.debug and halvex.dll.debug, the
#                                debug information each DLL's .gnu_debuglink
#                                names
# The build's output goes to standard error; standard output lists the files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
{
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -- -j2
  (cd build/mingw && cpack -G ZIP)
} >&2
ls -l build/mingw/iodrv-*-win32*.zip*
