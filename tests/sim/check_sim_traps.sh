#!/usr/bin/env bash
# check_sim_traps.sh [EMULATOR...] IODRV_SIM
# What new users of iodrv-sim ran into, each ending in a clear message and a
# defined exit status (1 a bad file, 2 a usage error) before any driver runs
# where that can be known then, with nothing left in TMPDIR:
#   outputs that would destroy inputs or each other, or cannot be written;
#   numbers with a leading 0 (decimal, not octal) in all three file formats,
#   and numbers in the options written as in the files;
#   input files that are no regular files, too large, or have long lines;
#   net files checked whole; loads too large for the host's memory;
#   options that would do nothing, and load ops or settings a driver ignores;
#   the default net, beside the program whatever --lib-dir names;
#   long runs: progress on a terminal, a large VCD announced, timing cycles
#   that would dominate a run scaled down.
set -uo pipefail
sim=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
cd "$work" || exit 1
fail=0
say() {
  echo "FAIL: $*"
  fail=1
}
# run STATUS TEXT ARGS...: iodrv-sim exits with STATUS and says TEXT (on
# standard output or error), leaves nothing in TMPDIR and runs no driver
# before a refusal (status 2). A run that hangs is ended after $limit s.
limit=300
run() {
  local want=$1 text=$2
  shift 2
  timeout -k 5 "$limit" "${sim[@]}" "$@" >out 2>err
  local rc=$?
  if [ "$rc" != "$want" ]; then
    say "'$*' exited $rc, not $want: $(head -c 400 err)"
  elif ! grep -qF -- "$text" out err; then
    say "'$*' did not say '$text': $(head -c 400 err)"
  elif [ "$want" = 2 ] && grep -q '^== ' out; then
    say "'$*': a driver ran before the refusal"
  fi
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    say "'$*' left $(ls -A "$TMPDIR")"
    rm -rf "${TMPDIR:?}"/*
  fi
}
quick=(--cycles 2 --timing-cycles 0)

# --- 1. outputs that destroy inputs -------------------------------------------
printf 'station=3 in=0/16 out=0/16\n' >copy.net
cp copy.net copy.orig
run 2 "--vcd copy.net is the file --net reads" --driver halvex --net copy.net --vcd copy.net "${quick[@]}"
cmp -s copy.net copy.orig || say "--vcd over --net changed the net file"
ln -s copy.net link.net
run 2 "is the file --net reads" --driver halvex --net copy.net --json link.net "${quick[@]}"
run 2 "is the file --vcd writes" --driver qmxdrv --vcd same.out --json same.out "${quick[@]}"
[ -e same.out ] && say "a refused output was created"
run 2 "is the file --vcd writes" --driver qmxdrv --vcd same.out --json ./same.out "${quick[@]}"
run 1 "cannot write /nonexistent/x.json" --driver qmxdrv --json /nonexistent/x.json "${quick[@]}"
grep -q '^== ' out && say "--json /nonexistent/x.json was found only after a driver ran"
if [ -w /dev/full ]; then
  run 1 "cannot write /dev/full" --driver qmxdrv --vcd /dev/full "${quick[@]}"
  run 1 "cannot write /dev/full" --driver halvex --json /dev/full "${quick[@]}"
  run 1 "cannot write /dev/full" --driver qmxdrv --json /dev/full "${quick[@]}"
  "${sim[@]}" --driver halvex "${quick[@]}" >/dev/full 2>err
  rc=$?
  [ $rc = 1 ] && grep -q "cannot write the standard output: No space left on device" err ||
    say "a run whose standard output is /dev/full exited $rc: $(head -c 300 err)"
fi

# --- 2. a leading 0 is decimal, in all three formats and the options ----------
printf 'station=3 in=0/16 out=0/16\nstation=010 in=0x10/8 out=16/8\n' >dec.net
run 0 "[1] station 10 " --driver halvex --net dec.net "${quick[@]}"
printf 'out block 010 2 0x55\nin block 10 1\n' >dec.load
printf '1 byte 010 077\n' >dec.stim
run 0 "in        @10    4d" --driver qmxdrv --load dec.load --inputs dec.stim "${quick[@]}"
run 0 "out       @10    55 55" --driver qmxdrv --load dec.load --inputs dec.stim "${quick[@]}"
printf 'in block 0 08\n' >eight.load
run 0 "in        @0" --driver qmxdrv --load eight.load "${quick[@]}"
printf 'out block 0x 2\n' >hex.load
run 1 "hex.load:1: BYTE: a number from 0 to 4294967295 (decimal, or hexadecimal with 0x)" --driver qmxdrv --load hex.load
# The options' counts are numbers as the files write them.
run 0 "  cycles                 16" --driver qmxdrv --cycles 0x10 --timing-cycles 0 --stats
run 0 "  cycles                 10" --driver qmxdrv --cycles 010 --timing-cycles 0X0 --stats
run 2 "--cycles takes a number from 1 to 10000000 (decimal, or hexadecimal with 0x), not '0x'" --cycles 0x
run 2 "--timing-cycles takes a number from 0 to 10000000" --timing-cycles 0x989681
run 2 "--max-diffs takes a number from 1 to 1000000" --replay none.iocap --max-diffs 0x0

# --- 4. input that hangs or passes as empty -----------------------------------
mkdir adir
limit=20  # reading these could hang
run 1 "/dev/zero: the net file is not a regular file" --driver halvex --net /dev/zero "${quick[@]}"
run 1 "adir: the net file is not a regular file" --driver halvex --net adir "${quick[@]}"
run 1 "adir: the stimulus file is not a regular file" --driver qmxdrv --inputs adir "${quick[@]}"
run 1 "adir: the load file is not a regular file" --driver qmxdrv --load adir "${quick[@]}"
mkfifo fifo.net
run 1 "fifo.net: the net file is not a regular file" --driver halvex --net fifo.net "${quick[@]}"
limit=300
head -c 1048577 /dev/zero | tr '\0' '#' >big.net
run 1 "big.net: the net file is larger than 1048576 bytes (1 MiB)" --driver halvex --net big.net
awk 'BEGIN { for (i = 0; i < 100001; i++) print "" }' >lines.stim
run 1 "lines.stim: the stimulus file has more than 100000 lines" --driver qmxdrv --inputs lines.stim
{ printf 'station=3 in=0/8 ident='; head -c 900000 /dev/zero | tr '\0' '7'; echo; } >long.net
run 1 "(900000 characters)" --driver halvex --net long.net
[ "$(wc -c <err)" -lt 400 ] || say "a 900000-character value is echoed whole ($(wc -c <err) bytes of message)"

# --- 5. net files checked whole; loads within the host's memory ---------------
# file | its lines | what the refusal says
nets=(
  "nostation.net|station=3 in=0/8\nident=0x10 in=8/8|nostation.net:2: a slave line needs station=N (0 to 125)"
  "twice.net|station=3 in=0/8\n\nstation=3 in=8/8|twice.net:3: station 3 is already on line 1"
  "oneline.net|station=1 station=2 in=0/8|oneline.net:1: station= given twice"
  "bus.net|bus param=01\nstation=3 in=0/8\nbus param=02|bus.net:3: a second bus line (the first is line 1)"
  "empty.net|# no slave\n|empty.net: the net file names no slave"
  "zero.net||zero.net: the net file names no slave"
  "ident.net|station=3 in=0/8 ident=0x10000|ident.net:1: ident: an Ident_Number from 0 to 65535"
  "key.net|station=3 in=0/8 speed=9|key.net:1: 'speed=9' is no slave setting; a slave line takes station=, ident=, in=, out="
)
for c in "${nets[@]}"; do
  IFS='|' read -r file lines says <<<"$c"
  if [ -n "$lines" ]; then printf "$lines\n" >"$file"; else : >"$file"; fi
  run 1 "$says" --driver halvex --net "$file"
done
printf 'station=3 in=0/16 out=0/8\nstation=5 in=8/16 out=8/8\n' >overlap.net
run 0 "overlap.net:1 and 2: the input ranges of stations 3 and 5 overlap in bits 8..15; halvex serves a request both hold from station 3" \
  --driver halvex --net overlap.net "${quick[@]}"
grep -q "output ranges" err && say "ranges that do not overlap were warned about: $(cat err)"
awk 'BEGIN { for (i = 0; i < 200000; i++) print "in bit 0" }' >huge.load
run 1 "huge.load: the load file is larger than 1048576 bytes" --driver qmxdrv --load huge.load
awk 'BEGIN { for (i = 0; i < 5000; i++) print "in bit 0" }' >many.load
run 1 "many.load:4097: access: more than 4096 accesses" --driver qmxdrv --load many.load
awk 'BEGIN { for (i = 0; i < 17; i++) print "out block 0 65536" }' >bytes.load
run 1 "bytes.load:17: SIZE: the load moves more than 1048576 bytes a cycle" --driver qmxdrv --load bytes.load

# --- 6. options that do nothing, said or refused --------------------------------
run 2 "--net has an effect on halvex only" --driver qmxdrv --net copy.net
run 2 "--board has an effect on qmxdrv only" --driver halvex --board pci
run 2 "--vcd-accesses has an effect on qmxdrv only" --driver halvex --vcd h.vcd --vcd-accesses
run 2 "--cycles is given twice" --cycles 2 --cycles 3
run 2 "--cost isa16 is given twice" --driver qmxdrv --cost isa16=1 --cost isa16=2
run 0 "== qmxdrv" --driver qmxdrv --cost isa16=1 --cost isa32=2 "${quick[@]}"
run 2 "--stats prints only the statistics" --stats --show all
run 2 "--period sets the cycle length of the VCD" --driver qmxdrv --period 100
printf 'in block 0 8\nout bit 3\n' >plc.load
run 0 "halvex: plc.load:1: in block 0 8: no slave's input range holds the whole request" --driver halvex --net copy.net --load plc.load "${quick[@]}"
grep -q "plc.load:2" err && say "a bit a slave holds was warned about: $(cat err)"
grep -q "  in        @0     -- no slave holds bytes 0..7: nothing read" out || say "halvex's cycle view shows a read no slave served: $(grep -A3 -- '-- cycle 1' out)"
printf 'out block 65530 10 0x11\nout block 1020 6 0x22\n' >far.load
run 0 "qmxdrv: far.load:1: out block 65530 10: lies beyond the FPGA's 1024 output bytes" --driver qmxdrv --load far.load "${quick[@]}"
grep -q "  out       @65530 -- -- -- -- -- -- -- -- -- --" out || say "the cycle view shows bytes beyond the FPGA as written: $(grep '@65530' out)"
grep -q "  out       @1020  22 22 22 22 -- --" out || say "the cycle view of a block across the FPGA's end: $(grep '@1020' out)"
printf '1 byte 70000 5\n9 bit 3 1\n' >far.stim
run 0 "far.stim:1: input byte 70000 is beyond the FPGA's 1024 input bytes: the setting is ignored" --driver qmxdrv --inputs far.stim --cycles 4 --timing-cycles 0
run 0 "far.stim:2: cycle 9 is past the run's 4 cycles: the setting is ignored" --driver qmxdrv --inputs far.stim --cycles 4 --timing-cycles 0
run 0 "far.stim:1: input byte 70000 is in no slave's input range" --driver halvex --net copy.net --inputs far.stim --cycles 4 --timing-cycles 0

# The default net is the sample net beside the program, whatever --lib-dir
# names (a folder of other libraries has none).
mkdir libs
cp "$(dirname "${sim[-1]}")/halvex.so" libs/
run 0 "\"net\":\"$(dirname "${sim[-1]}")/sample.net\"" --driver halvex --lib-dir libs --json - "${quick[@]}"
grep -q "== halvex (libs/halvex.so)" err || say "--lib-dir libs did not run libs/halvex.so: $(head -c 300 err)"

# --- 7. long runs ---------------------------------------------------------------
# Progress on a terminal (script gives the run one), after a few seconds.
if command -v script >/dev/null; then
  printf -v cmd '%q ' "${sim[@]}"
  script -qec "timeout -s INT 4 $cmd --driver qmxdrv --cycles 10000000 >/dev/null" /dev/null </dev/null >tty.out 2>&1
  grep -Eq "qmxdrv: [0-9]+ of 10001000 cycles, [0-9]+ cycles/s, .* left" tty.out ||
    say "a long run on a terminal showed no progress: $(tail -c 300 tty.out | cat -v)"
  [ -n "$(ls -A "$TMPDIR")" ] && say "the interrupted run left $(ls -A "$TMPDIR")" && rm -rf "${TMPDIR:?}"/*
fi
# A VCD that will be large is announced before the run: every word of the
# FPGA in the load, ten million cycles. The run has no terminal, so it shows
# no progress.
printf 'out block 0 1024 count\nin block 0 1024\n' >wide.load
timeout -s INT 4 "${sim[@]}" --driver qmxdrv --no-trace --load wide.load --cycles 10000000 --vcd /dev/null >/dev/null 2>vcd.err
grep -Eq "warning: /dev/null may grow to about [0-9]+ MB \(10000000 cycles of 1024 signals" vcd.err ||
  say "a VCD of 10000000 cycles of 1024 words was not announced: $(head -c 300 vcd.err)"
grep -q "cycles/s" vcd.err && say "progress was printed with no terminal: $(head -c 300 vcd.err)"
rm -rf "${TMPDIR:?}"/*
# Timing cycles that would take far longer than the run are scaled down and
# said: a megabyte of 16-bit ISA writes a cycle takes milliseconds.
awk 'BEGIN { for (i = 0; i < 1024; i++) print "out block 0 1024 count" }' >heavy.load
start=$SECONDS
run 0 "timing cycles, not 1000: 1000 would take about" --driver qmxdrv --board isa16 --no-trace --load heavy.load --cycles 1 --stats
grep -q "(1000 untraced cycles" out && say "the heavy load was timed for 1000 cycles"
[ $((SECONDS - start)) -le 30 ] || say "the scaled-down timing took $((SECONDS - start)) s"

[ $fail = 0 ] && echo "iodrv-sim: every trap a new user met ends in a clear message and a defined status"
exit $fail
