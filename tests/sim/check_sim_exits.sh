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

# An interrupt while a run is really running: ten million traced cycles take
# far longer than this check waits. Job control gives the run the default
# handling of SIGINT, as a run started from a terminal has; the run is
# interrupted once its folder exists, and must end by that signal with the
# folder gone.
set -m
"${sim[@]}" --driver qmxdrv --board isa32 --cycles 10000000 >/dev/null &
pid=$!
set +m
for _ in $(seq 300); do
  [ -n "$(ls -A "$TMPDIR")" ] || ! kill -0 $pid 2>/dev/null && break
  sleep 0.1
done
if [ -z "$(ls -A "$TMPDIR")" ]; then
  echo "FAIL: the long run made no folder within 30 s"
  fail=1
fi
kill -INT $pid
for _ in $(seq 100); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  echo "FAIL: the interrupted run still runs 10 s after SIGINT"
  kill -KILL $pid
fi
wait $pid
rc=$?
[ $rc = 130 ] || { echo "FAIL: the interrupted run exited with $rc, not by SIGINT (130)"; fail=1; }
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
