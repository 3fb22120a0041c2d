#!/usr/bin/env bash
# check_exports.sh KIND LIBRARY NAME...
# Fails unless LIBRARY exports exactly the NAMEs. KIND is elf (a Linux shared
# object, either width) or pe (a Windows DLL). For pe, IMPORTS=a,b lists the
# DLLs it must import, exactly. REFERENCE=lib names a library without
# constructors built by the same toolchain: LIBRARY may have no constructor
# list entry beyond its (not checked with SANITIZED=1, where the sanitizer
# registers every object), and no compiler-made initialiser of its own.
set -euo pipefail
kind=$1 lib=$2
shift 2
want=$(printf '%s\n' "$@" | sort)
case $kind in
  elf) have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort) ;;
  pe)
    have=$(i686-w64-mingw32-objdump -p "$lib" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR>1 {print $NF}' | sort)
    ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
status=0
if [ "$have" != "$want" ]; then
  echo "$lib exports:"; printf '  %s\n' $have
  echo "expected exactly:"; printf '  %s\n' $want
  status=1
fi
if [ "$kind" = pe ] && [ -n "${IMPORTS:-}" ]; then
  have_imp=$(i686-w64-mingw32-objdump -p "$lib" | awk '/DLL Name:/ {print $3}' | sort)
  want_imp=$(printf '%s\n' ${IMPORTS//,/ } | sort)
  if [ "$have_imp" != "$want_imp" ]; then
    echo "$lib imports:"; printf '  %s\n' $have_imp
    echo "expected exactly:"; printf '  %s\n' $want_imp
    status=1
  fi
fi
# Entries in the constructor lists: .init_array and .ctors on ELF, the words
# between __CTOR_LIST__ and __DTOR_LIST__ on PE.
ctor_bytes() {
  local total=0 idx name size addr rest ctor=0 dtor=0
  case $kind in
    elf)
      while read -r idx name size rest; do
        case $name in .init_array | .ctors) total=$((total + 16#$size)) ;; esac
      done < <(objdump -h "$1" | grep -E '^ +[0-9]+ ')
      ;;
    pe)
      while read -r addr rest name; do
        case $name in __CTOR_LIST__) ctor=$((16#$addr)) ;; __DTOR_LIST__) dtor=$((16#$addr)) ;; esac
      done < <(i686-w64-mingw32-nm "$1")
      total=$((dtor - ctor))
      ;;
  esac
  echo $total
}
nm_tool=nm
[ "$kind" = pe ] && nm_tool=i686-w64-mingw32-nm
inits=$($nm_tool "$lib" | grep -E '_GLOBAL__(sub_)?I_' || true)
if [ -n "$inits" ]; then
  echo "$lib runs code of its own when it is loaded:"; echo "$inits"
  status=1
fi
if [ -n "${REFERENCE:-}" ] && [ -z "${SANITIZED:-}" ]; then
  have_ctor=$(ctor_bytes "$lib") want_ctor=$(ctor_bytes "$REFERENCE")
  if [ "$have_ctor" != "$want_ctor" ]; then
    echo "$lib: $have_ctor bytes of constructor list entries, the toolchain's own are $want_ctor"
    status=1
  fi
fi
[ $status = 0 ] && echo "$lib: exports $(echo $want | tr '\n' ' ')"
exit $status
