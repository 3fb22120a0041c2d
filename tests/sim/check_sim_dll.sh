#!/usr/bin/env bash
# check_sim_dll.sh IODRV_SIM
# iodrv-sim prints the same for the production DLLs on the emulated CPU as for
# the native libraries: every board, and the sample net. Lines with the
# host's own addresses (the table, the records) are left out.
set -uo pipefail
sim=$1
fail=0
run() { "$sim" "$@" --cycles 3 --timing-cycles 0 2>&1 | grep -v -e '^==' -e 'pulOffset=' -e 'pModConfData=' -e 'pBusDesc=' -e 'ulIOOffset' -e '^-- tracing' -e 'host CPU per cycle'; }
for board in isa16 isa32 vmware legacy lpc lpc-port pci; do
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
[ $fail = 0 ] && echo "iodrv-sim: the DLLs run as the native libraries on every board and the sample net"
exit $fail
