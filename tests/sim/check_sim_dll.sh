#!/usr/bin/env bash
# check_sim_dll.sh IODRV_SIM
# iodrv-sim prints the same for the production DLLs on the emulated CPU as for
# the native libraries: every board, and the sample net. Lines with the
# host's own addresses (the table, the records) are left out.
set -uo pipefail
sim=$1
fail=0
run() { "$sim" "$@" --cycles 3 --timing-cycles 0 2>&1 | grep -v -e '^==' -e 'pulOffset=' -e 'pModConfData=' -e 'pBusDesc=' -e 'ulIOOffset' -e '^-- tracing' -e 'host CPU per cycle'; }
# Every board of the board table, as --help lists them.
boards=$("$sim" --help | awk '/^  --board / { on = 1; next } /^  --/ { on = 0 } on { print $1 }')
[ -n "$boards" ] || { echo "FAIL: iodrv-sim --help lists no board"; exit 1; }
for board in $boards; do
  if ! diff <(run --driver qmxdrv --board "$board") <(run --dll --driver qmxdrv --board "$board") >/dev/null; then
    echo "FAIL: board $board: the DLL's run differs:"
    diff <(run --driver qmxdrv --board "$board") <(run --dll --driver qmxdrv --board "$board") | head -20
    fail=1
  fi
done
if ! diff <(run --driver halvex) <(run --dll --driver halvex) >/dev/null; then
  echo "FAIL: halvex: the DLL's run differs"
  fail=1
fi
# With timing cycles, a DLL's statistics set its cost against the native
# library's, timed in the same run.
stats=$("$sim" --dll --stats --cycles 1 --timing-cycles 20 2>&1)
for driver in qmxdrv halvex; do
  part=$(printf '%s\n' "$stats" | sed -n "/^== $driver /,/^== /p")
  if ! grep -Eq "^  native, same run +median [0-9.]+ us per cycle \($driver\.so, same board and load, 20 untraced cycles\)$" <<<"$part" ||
     ! grep -Eq "^  DLL against native +[0-9.]+ times" <<<"$part" ||
     ! grep -Eq "^  DLL stack and data +[1-9][0-9]* guest stores per cycle" <<<"$part"; then
    echo "FAIL: $driver: --dll --stats sets no native cycle beside the DLL's:"
    printf '%s\n' "$part" | tail -8
    fail=1
  fi
done
[ $fail = 0 ] && echo "iodrv-sim: the DLLs run as the native libraries on every board and the sample net"
exit $fail
