#!/usr/bin/env bash
# check_sim_exits.sh [EMULATOR...] IODRV_SIM
# iodrv-sim leaves nothing behind in TMPDIR, whether it ends normally, with an
# error or by an interrupt, and refuses a net file it cannot simulate with a
# message naming the line, before any driver runs.
set -uo pipefail
sim=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
fail=0
leftovers() {
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    echo "FAIL: $1 left $(ls -A "$TMPDIR")"
    fail=1
    rm -rf "${TMPDIR:?}"/*
  fi
}

"${sim[@]}" --driver qmxdrv --board isa32 --cycles 2 >/dev/null || { echo "FAIL: a normal run failed"; fail=1; }
leftovers "a normal run"

"${sim[@]}" --driver qmxdrv --board lpc --lib-dir "$work/nothing-here" >/dev/null 2>&1
[ $? = 1 ] || { echo "FAIL: a missing library did not exit with 1"; fail=1; }
leftovers "a run that could not load its libraries"

"${sim[@]}" --driver qmxdrv --board isa32 --cycles 2000000000 >/dev/null &
pid=$!
sleep 1
kill -INT $pid
wait $pid
leftovers "an interrupted run"

printf 'station=3 in=0/4096 out=0/4096\n' >"$work/big.net"
printf '# ok\nstation=3 in=0/8 out=0/8\nstation=126 in=8/8\n' >"$work/station.net"
printf 'station=3 in=0/8 ident=0x10000\n' >"$work/ident.net"
printf 'station=3 in=4294967288/16\n' >"$work/top.net"
for c in "big.net:1:" "station.net:3:" "ident.net:1:" "top.net:1:"; do
  file=${c%%:*}
  out=$("${sim[@]}" --driver halvex --net "$work/$file" 2>&1)
  rc=$?
  if [ $rc != 1 ] || ! grep -q "$file:${c#*:}" <<<"$out" || grep -q "Sanitizer" <<<"$out"; then
    echo "FAIL: $file: exit $rc, said: $out"
    fail=1
  fi
done
[ $fail = 0 ] && echo "iodrv-sim: nothing left behind; bad net files refused by line"
exit $fail
