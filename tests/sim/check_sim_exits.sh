#!/usr/bin/env bash
# check_sim_exits.sh [EMULATOR...] IODRV_SIM
# iodrv-sim leaves nothing behind in TMPDIR, whether it ends normally, with an
# error or by an interrupt; its --vcd and --json files are whole or not there
# (an earlier file of the name left as it was), whether the run is
# interrupted, killed or fails to write; and it refuses a net file it cannot
# simulate with a message naming the line, before any driver runs.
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

# The output files of a run that does not finish. The run is stopped once the
# VCD it writes holds data; the files named keep what was there before (the
# VCD) or are not made (the JSON). SIGINT and SIGTERM leave nothing beside
# them; SIGKILL, which no handler sees, leaves only files named as incomplete.
out=$work/out
mkdir "$out"
stopped() { # SIGNAL EXIT-STATUS
  echo "an earlier run's VCD" >"$out/run.vcd"
  set -m
  "${sim[@]}" --driver qmxdrv --board isa32 --cycles 10000000 --vcd "$out/run.vcd" --json "$out/run.json" \
    >/dev/null 2>"$work/err" &
  pid=$!
  set +m
  for _ in $(seq 300); do
    [ -n "$(find "$out" -name 'run.vcd.incomplete-*' -size +0)" ] || ! kill -0 $pid 2>/dev/null && break
    sleep 0.1
  done
  [ -n "$(find "$out" -name 'run.vcd.incomplete-*' -size +0)" ] ||
    { echo "FAIL: $1: the long run wrote no VCD within 30 s: $(ls -A "$out") $(head -c 300 "$work/err")"; fail=1; }
  kill -"$1" $pid
  wait $pid 2>/dev/null
  rc=$?
  [ $rc = "$2" ] || { echo "FAIL: the run stopped by $1 exited with $rc, not $2"; fail=1; }
  [ "$(cat "$out/run.vcd")" = "an earlier run's VCD" ] ||
    { echo "FAIL: $1: run.vcd is not the earlier one: $(head -c 100 "$out/run.vcd")"; fail=1; }
  [ -e "$out/run.json" ] && { echo "FAIL: $1: a run.json was made: $(head -c 100 "$out/run.json")"; fail=1; }
  left=$(cd "$out" && ls -A | grep -v '^run\.vcd$')
  if [ "$1" = KILL ]; then
    [ -n "$left" ] && grep -qv '^run\.\(vcd\|json\)\.incomplete-......$' <<<"$left" && { echo "FAIL: KILL left $left"; fail=1; }
    rm -rf "${TMPDIR:?}"/* "$out"/run.*.incomplete-*
  else
    [ -z "$left" ] || { echo "FAIL: $1 left $left beside the outputs"; fail=1; }
    leftovers "a run stopped by $1"
  fi
}
stopped INT 130
stopped TERM 143
stopped KILL 137

# A write that fails part-way (a file size limit, as a disk that fills):
# status 1 with the reason, the earlier file as it was, nothing beside it.
# A name too long for a temporary name beside it is written directly, and
# removed when it is cut.
long=$(printf 'v%.0s' $(seq 240)).vcd
for name in run.vcd "$long"; do
  echo "an earlier run's VCD" >"$out/$name"
  (
    ulimit -f 64
    trap '' XFSZ
    "${sim[@]}" --driver qmxdrv --no-trace --cycles 100000 --timing-cycles 0 --vcd "$out/$name" \
      --json "$out/run.json" >/dev/null 2>"$work/err"
  )
  rc=$?
  [ $rc = 1 ] && grep -q "cannot write $out/$name: File too large" "$work/err" ||
    { echo "FAIL: a VCD past the file size limit: exit $rc, said: $(head -c 300 "$work/err")"; fail=1; }
  grep -q "$out/run.json not written: the run failed" "$work/err" ||
    { echo "FAIL: the JSON of the failed run was not said to be unwritten: $(head -c 300 "$work/err")"; fail=1; }
  want=$([ "$name" = run.vcd ] && echo run.vcd)
  [ "$(ls -A "$out")" = "$want" ] || { echo "FAIL: a failed write to ${name:0:20}... left $(ls -A "$out")"; fail=1; }
  [ "$name" != run.vcd ] || [ "$(cat "$out/run.vcd")" = "an earlier run's VCD" ] ||
    { echo "FAIL: a failed write changed the earlier run.vcd"; fail=1; }
  rm -f "$out"/*
done
leftovers "a run whose write failed"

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
[ $fail = 0 ] && echo "iodrv-sim: nothing left behind, no output cut short; bad net files refused by line"
exit $fail
