#!/usr/bin/env bash
# check_release_archive.sh BUILD_DIR DLL...
# Makes the release archives with cpack from the mingw build in BUILD_DIR, as
# scripts/package.sh does, unpacks them and checks what the person installing
# gets against the built DLLs:
# - the archive holds exactly the DLLs, INSTALL.txt, DAV3I.CFG and
#   SHA256SUMS.txt; the debug archive exactly NAME.dll.debug for each DLL;
# - each DLL has no debug section and no symbol left (the built one has
#   debug sections), exports and imports what the built one does, and its
#   .gnu_debuglink names its debug file with that file's CRC; the debug file
#   has the sections, contents and symbols objcopy --only-keep-debug makes of
#   the built DLL;
# - INSTALL.txt, DAV3I.CFG and SHA256SUMS.txt end every line in CRLF;
# - SHA256SUMS.txt has one "hash  name" line for each other file, with its
#   SHA-256, in the form INSTALL.txt's PowerShell line reads, which INSTALL.txt
#   gives;
# - DAV3I.CFG has its key texts only on lines of their own (qmxdrv finds a
#   text anywhere, so one in a comment would be on);
# - INSTALL.txt quotes every line qmxdrv logs for its choice of FPGA access.
set -uo pipefail
build=$1
shift
dlls=("$@")
objcopy=i686-w64-mingw32-objcopy
objdump=i686-w64-mingw32-objdump
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() {
  echo "FAIL: $*"
  fail=1
}

(cd "$build" && cpack -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  say "cpack failed"
  exit 1
}
# The archives as CPack names them, each unpacked on its own.
main=$(cd "$work/out" && ls iodrv-*-win32.zip 2>/dev/null)
debug=$(cd "$work/out" && ls iodrv-*-win32-debug.zip 2>/dev/null)
[ -n "$main" ] || say "no iodrv-VERSION-win32.zip among: $(ls "$work/out")"
[ -n "$debug" ] || say "no iodrv-VERSION-win32-debug.zip among: $(ls "$work/out")"
[ $fail = 0 ] || exit 1
for zip in "$main" "$debug"; do
  (cd "$work/out" && sha256sum -c --quiet "$zip.sha256") || say "$zip does not match its $zip.sha256"
  mkdir "$work/${zip%.zip}"
  (cd "$work/${zip%.zip}" && cmake -E tar xf "$work/out/$zip") || say "$zip does not unpack"
done
top=$work/${main%.zip}/${main%.zip}
dbg=$work/${debug%.zip}/${main%.zip}
[ -d "$top" ] || say "$main does not unpack into ${main%.zip}/"
[ -d "$dbg" ] || say "$debug does not unpack into ${main%.zip}/, beside the DLLs"
[ $fail = 0 ] || exit 1

names=()
for dll in "${dlls[@]}"; do names+=("$(basename "$dll")"); done
want_main=$(printf '%s\n' "${names[@]}" INSTALL.txt DAV3I.CFG SHA256SUMS.txt | sort)
want_debug=$(printf '%s.debug\n' "${names[@]}" | sort)
[ "$(ls "$top" | sort)" = "$want_main" ] || say "$main holds $(ls "$top" | tr '\n' ' '), not $(echo $want_main)"
[ "$(ls "$dbg" | sort)" = "$want_debug" ] || say "$debug holds $(ls "$dbg" | tr '\n' ' '), not $(echo $want_debug)"

sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
# The export and import tables as objdump prints them, without addresses
# that may move when sections go.
table() { "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p; /DLL Name:/p; /^\t[0-9a-f]\+[[:space:]]\+[0-9]\+[[:space:]]\+[A-Za-z_]/p' | awk '{ print $NF }'; }
inside() { "$objdump" -h -s -t "$1" | tail -n +3; }
for dll in "${dlls[@]}"; do
  name=$(basename "$dll")
  shipped=$top/$name
  dfile=$dbg/$name.debug
  [ -f "$shipped" ] && [ -f "$dfile" ] || continue
  grep -q '^\.debug_' <<<"$(sections "$dll")" || say "the built $name has no debug sections to move (is it built with -g?)"
  left=$(sections "$shipped" | grep '^\.debug_' | tr '\n' ' ')
  [ -z "$left" ] || say "the shipped $name still has $left"
  syms=$("$objdump" -t "$shipped" | grep -c '^\[')
  [ "$syms" = 0 ] || say "the shipped $name still has $syms symbols"
  [ "$(table "$shipped")" = "$(table "$dll")" ] || say "the shipped $name exports or imports other names than the built one"
  # objcopy stamps each PE file it writes with the time, so the two are
  # compared by their sections (headers and contents) and symbols.
  "$objcopy" --only-keep-debug "$dll" "$work/expected.debug"
  [ "$(inside "$work/expected.debug")" = "$(inside "$dfile")" ] ||
    say "$name.debug is not what objcopy --only-keep-debug makes of the built $name"
  grep -q '^\.debug_info$' <<<"$(sections "$dfile")" || say "$name.debug has no .debug_info"
  # .gnu_debuglink: the file name, a 0 byte, padding to 4 bytes, CRC-32
  # (little-endian); gzip's trailer holds the same CRC-32 of its input.
  link=$("$objdump" -s -j .gnu_debuglink "$shipped" 2>/dev/null |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5 && i <= NF; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i }')
  if [ -z "$link" ]; then
    say "the shipped $name has no .gnu_debuglink"
    continue
  fi
  link_name=""
  for ((i = 0; i < ${#link}; i += 2)); do
    [ "${link:i:2}" = 00 ] && break
    link_name+=$(printf "\\x${link:i:2}")
  done
  link_crc=${link: -8}
  file_crc=$(gzip -c "$dfile" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
  [ "$link_name" = "$name.debug" ] || say "the shipped $name links '$link_name', not '$name.debug'"
  [ "$link_crc" = "$file_crc" ] || say "the shipped $name links a CRC of $link_crc, its debug file's is $file_crc"
done

for f in INSTALL.txt DAV3I.CFG SHA256SUMS.txt; do
  [ -s "$top/$f" ] || {
    say "$f is missing or empty"
    continue
  }
  lf=$(tr -cd '\n' <"$top/$f" | wc -c)
  crlf=$(grep -c $'\r$' "$top/$f")
  cr=$(tr -cd '\r' <"$top/$f" | wc -c)
  [ "$(tail -c 2 "$top/$f" | od -An -tx1 | tr -d ' \n')" = 0d0a ] || say "$f does not end in CRLF"
  [ "$lf" = "$crlf" ] && [ "$cr" = "$lf" ] || say "$f: $lf line feeds, $crlf of them after a CR, $cr CRs in all; want every line ended by CRLF"
done

# SHA256SUMS.txt: the other files, each once, with their hashes.
sums=$top/SHA256SUMS.txt
listed=$(tr -d '\r' <"$sums" | awk '{ print $2 }' | sort)
others=$(ls "$top" | grep -vx SHA256SUMS.txt | sort)
[ "$listed" = "$others" ] || say "SHA256SUMS.txt lists $(echo $listed), the archive has $(echo $others)"
bad=$(tr -d '\r' <"$sums" | grep -Ev '^[0-9a-f]{64}  [^ ]+$')
[ -z "$bad" ] || say "SHA256SUMS.txt has lines not of the form 'hash  name': $bad"
while read -r hash file; do
  [ -f "$top/$file" ] || continue
  [ "$(sha256sum "$top/$file" | cut -c1-64)" = "$hash" ] || say "SHA256SUMS.txt: $file has another SHA-256"
done < <(tr -d '\r' <"$sums")
grep -q 'Get-FileHash' "$top/INSTALL.txt" && grep -q 'SHA256SUMS.txt' "$top/INSTALL.txt" ||
  say "INSTALL.txt does not say how to check SHA256SUMS.txt with Get-FileHash"

# DAV3I.CFG: a key text only on a line that is exactly that text.
for key in ISABusWidth=32 LPCInputFunc=P; do
  stray=$(tr -d '\r' <"$top/DAV3I.CFG" | grep -F -- "$key" | grep -vx -- "$key")
  [ -z "$stray" ] || say "DAV3I.CFG has '$key' inside '$stray', where qmxdrv finds it too"
done

# Every message qmxdrv logs for its choice, as the shipped DLL holds it.
qmx=$top/qmxdrv.dll
if [ -f "$qmx" ]; then
  # Here-strings, not pipes: under pipefail a grep -q that stops at its match
  # makes the writer before it die of SIGPIPE, and the check fail at random.
  install=$(tr -d '\r' <"$top/INSTALL.txt")
  msgs=$(strings -n 8 "$qmx" | grep -E "^(ISABus |LPCBus |FPGA access|no FPGA access|cannot find function)")
  [ "$(wc -l <<<"$msgs")" -ge 8 ] || say "found only these messages in qmxdrv.dll: $msgs"
  while read -r m; do
    grep -qF -- "$m" <<<"$install" || say "INSTALL.txt does not quote qmxdrv's message '$m'"
  done <<<"$msgs"
fi

[ $fail = 0 ] && echo "$main and $debug: stripped DLLs linked to their debug files, CRLF texts, checksums that match"
exit $fail
