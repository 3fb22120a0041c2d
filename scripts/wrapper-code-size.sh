#!/bin/sh
# The code of the host-service wrappers in an i686 driver DLL, from its
# disassembly: for each IODrvHost* function, its instructions and their bytes
# up to its last ret or jmp, alignment padding (nop, and lea of a register
# into itself) not counted; then the totals. Usage: scripts/wrapper-code-size.sh DLL
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DLL" >&2; exit 2; }
i686-w64-mingw32-objdump -d "$1" | awk '
  function hex(s,   v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
  function flush() {
    if (name != "") { printf "%5d bytes %3d instructions  %s\n", kept, count, name; bytes += kept; insns += count; n++ }
    name = ""
  }
  /^[0-9a-f]+ <.*>:$/ {
    flush()
    if ($2 ~ /IODrvHost/) { name = substr($2, 2, length($2) - 3); sum = 0; cnt = 0; kept = 0; count = 0 }
    next
  }
  name != "" && /^ *[0-9a-f]+:\t/ {
    nf = split($0, f, "\t")
    nb = split(f[2], b, " ")
    if (nf >= 3) {
      insn = f[3]
      pad = insn ~ /^(nop|xchg +%ax,%ax|data16|cs nop)/ || insn ~ /^lea +0x0\(%(esi|edi)[^)]*\),%(esi|edi)$/
      if (!pad) cnt++
    }
    if (!pad) sum += nb
    if (nf >= 3 && insn ~ /^(ret|jmp)/) { kept = sum; count = cnt }
  }
  END { flush(); printf "%5d bytes %3d instructions  in %d wrappers\n", bytes, insns, n }'
