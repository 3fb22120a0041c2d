#!/usr/bin/env bash
# check_readme_boards.sh README [EMULATOR...] IODRV_SIM
# The README's board list is the one iodrv-sim --help prints from the board
# table: the same names and texts, in the same order.
set -uo pipefail
readme=$1
shift
# --help: the lines after "--board NAME" up to the next option, "NAME TEXT".
from_help=$("$@" --help | awk '/^  --board / { on = 1; next } /^  --/ { on = 0 } on' |
  sed -E 's/^ +([^ ]+) +(.*)$/\1 \2/')
# README: the rows of the table headed "| board | what it is |".
from_readme=$(awk '/^\| board \| what it is \|$/ { on = 1; next } on && !/^\|/ { on = 0 } on' "$readme" |
  grep -v '^|---' | sed -E 's/^\| `([^`]+)` \| (.*) \|$/\1 \2/')
if [ -z "$from_help" ]; then
  echo "FAIL: iodrv-sim --help lists no board"
  exit 1
fi
if [ "$from_help" != "$from_readme" ]; then
  echo "FAIL: the README's board list is not iodrv-sim --help's (< --help, > README):"
  diff <(printf '%s\n' "$from_help") <(printf '%s\n' "$from_readme")
  exit 1
fi
echo "the README lists the $(printf '%s\n' "$from_help" | wc -l) boards of iodrv-sim --help"
