#!/usr/bin/env bash
# Installs the Debian packages the builds need, when any is missing; with
# nothing missing it calls no package tool at all. What it says goes to
# standard error.
#   --list     print every package this script can install, one a line
#   --missing  print the ones this machine lacks, install nothing
set -euo pipefail
mode=${1:-install}
case $mode in
  install | --list | --missing) ;;
  *)
    echo "usage: $0 [--list | --missing]" >&2
    exit 2
    ;;
esac

# A file the compiler finds for itself, asked of the compiler, so that no
# compiler version is written down here: true when it names an existing file.
compiler_has() {
  local f
  f=$("$@" 2>/dev/null) || return 1
  [[ $f == /* && -e $f ]]
}

all=()
need=()
# want PACKAGE TEST...: PACKAGE is needed when TEST fails.
want() {
  local pkg=$1
  shift
  all+=("$pkg")
  if [ "$mode" != --list ] && ! "$@" >/dev/null 2>&1; then need+=("$pkg"); fi
}
want cmake command -v cmake
want ninja-build command -v ninja
want g++ command -v g++
want googletest test -d /usr/src/googletest
# The i386 preset: the installed g++ links a 32-bit C++ program. (Asking it
# for its 32-bit libstdc++ is no test: without the 32-bit libraries it names
# the 64-bit one.)
links_32bit() {
  local out
  out=$(mktemp) || return 1
  echo 'int main() { return 0; }' | g++ -m32 -x c++ - -o "$out"
  local status=$?
  rm -f "$out"
  return $status
}
want g++-multilib links_32bit
want qemu-user command -v qemu-i386
want g++-mingw-w64-i686 command -v i686-w64-mingw32-g++-win32
want pkg-config command -v pkg-config
# The DP master's cyclic-path test traces its system calls.
want strace command -v strace
want libunicorn-dev test -e /usr/include/unicorn/unicorn.h
want libcapstone-dev test -e /usr/include/capstone/capstone.h
want libbenchmark-dev test -e /usr/include/benchmark/benchmark.h
# The fuzz targets: clang with its libFuzzer runtime (the one of the clang
# that is installed), llvm-cov and llvm-profdata for coverage.
want clang command -v clang++
want libclang-rt-dev compiler_has clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a
want llvm sh -c 'command -v llvm-cov && command -v llvm-profdata'

case $mode in
  --list) printf '%s\n' "${all[@]}" ;;
  --missing) [ ${#need[@]} = 0 ] || printf '%s\n' "${need[@]}" ;;
  install)
    if [ ${#need[@]} -gt 0 ]; then
      echo "installing: ${need[*]}" >&2
      sudo=""
      [ "$(id -u)" = 0 ] || sudo=sudo
      $sudo apt-get update -qq >&2
      $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    fi
    ;;
esac
