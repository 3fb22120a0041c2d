#!/usr/bin/env bash
# check_scripts.sh REPO [EMULATOR...] IODRV_SIM
# scripts/install-deps.sh and scripts/run-sim.sh do what the README says:
# - the packages the README's first paragraph names are exactly those
#   install-deps.sh can install;
# - install-deps.sh asks the installed compilers, whatever their version:
#   g++-multilib is missing exactly when g++ cannot link a 32-bit program,
#   and clang's libFuzzer runtime is looked for where clang says it is, not
#   in one version's folder;
# - run-sim.sh prints exactly what iodrv-sim prints on standard output (its
#   build's output goes to standard error), passes iodrv-sim's exit status on,
#   and calls no package tool when nothing is missing.
# No package is ever installed: apt-get and sudo are stand-ins that record
# their calls and fail.
set -uo pipefail
repo=$1
shift
sim=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() {
  echo "FAIL: $*"
  fail=1
}

# Stand-ins on PATH: the package tools record and fail.
fake=$work/fake
mkdir "$fake"
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/apt.log"\nexit 1\n' "$tool" "$work" >"$fake/$tool"
  chmod +x "$fake/$tool"
done
PATH=$fake:$PATH

# --- the README's package list against install-deps.sh ----------------------
# The README's first paragraph after the opening commands: the backticked
# names in the parenthesis after "they install what they miss".
readme=$(awk '/^```/ { fence++; next } fence == 2 && NF == 0 { if (seen) exit; next } fence == 2 { seen = 1; print }' \
  "$repo/README.md" | tr '\n' ' ')
inparen=$(sed -n 's/.*they install what they miss (\([^)]*\)).*/\1/p' <<<"$readme")
[ -n "$inparen" ] || say "the README's first paragraph has no '(...)' list after 'they install what they miss'"
readme_pkgs=$(grep -o '`[^`]*`' <<<"$inparen" | tr -d '`' | grep -v '^apt-get ' | sort)
script_pkgs=$("$repo/scripts/install-deps.sh" --list 2>&1 | sort)
if [ -z "$readme_pkgs" ] || [ "$readme_pkgs" != "$script_pkgs" ]; then
  say "the README's package list and install-deps.sh --list differ (< README, > script):"
  diff <(echo "$readme_pkgs") <(echo "$script_pkgs")
fi

# --- install-deps.sh asks the compiler --------------------------------------
# A compiler of another version whose file is (or is not) where it says: the
# stand-in answers -print-file-name with a path under a folder named after
# a version no Debian release here has, or with the bare name, as a compiler
# does that cannot find the file.
# compiler | its question | package that brings the file
cases=(
  "clang++|-print-file-name=libclang_rt.fuzzer-x86_64.a|libclang-rt-dev"
)
for c in "${cases[@]}"; do
  IFS='|' read -r cc question pkg <<<"$c"
  file=${question#*=}
  for found in yes no; do
    bin=$work/cc-$found
    mkdir -p "$bin"
    answer=$file
    if [ $found = yes ]; then
      answer=$work/lib/gcc/x86_64-linux-gnu/97/32/$file
      mkdir -p "$(dirname "$answer")"
      : >"$answer"
    fi
    printf '#!/bin/sh\n[ "$*" = "%s" ] && { echo "%s"; exit 0; }\nexec %s "$@"\n' \
      "$question" "$answer" "$(command -v "$cc" || echo false)" >"$bin/$cc"
    chmod +x "$bin/$cc"
    missing=$(PATH=$bin:$PATH "$repo/scripts/install-deps.sh" --missing 2>&1)
    listed=no
    grep -qx -- "$pkg" <<<"$missing" && listed=yes
    if [ $found = yes ] && [ $listed = yes ]; then
      say "$cc finds $file at $answer, yet install-deps.sh --missing lists $pkg"
    elif [ $found = no ] && [ $listed = no ]; then
      say "$cc cannot find $file, yet install-deps.sh --missing does not list $pkg (it said: $missing)"
    fi
    rm -rf "$bin"
  done
done

# g++ that can or cannot link a 32-bit program: the stand-in fails every
# -m32 link as a g++ without the 32-bit libraries does (such a g++ still
# names a libstdc++.so when asked for one: the 64-bit one).
for links in yes no; do
  bin=$work/gxx-$links
  mkdir -p "$bin"
  if [ $links = yes ]; then
    printf '#!/bin/sh\nexit 0\n' >"$bin/g++"
  else
    mkdir -p "$work/lib64" && : >"$work/lib64/libstdc++.so"
    printf '#!/bin/sh\ncase " $* " in *" -print-file-name="*) echo "%s"; exit 0;; *" -m32 "*) echo "cannot find -lstdc++" >&2; exit 1;; esac\nexit 0\n' \
      "$work/lib64/libstdc++.so" >"$bin/g++"
  fi
  chmod +x "$bin/g++"
  missing=$(PATH=$bin:$PATH "$repo/scripts/install-deps.sh" --missing 2>&1)
  listed=no
  grep -qx -- g++-multilib <<<"$missing" && listed=yes
  if [ $links = yes ] && [ $listed = yes ]; then
    say "g++ links a 32-bit program, yet install-deps.sh --missing lists g++-multilib"
  elif [ $links = no ] && [ $listed = no ]; then
    say "g++ cannot link a 32-bit program, yet install-deps.sh --missing does not list g++-multilib (it said: $missing)"
  fi
  rm -rf "$bin"
done

# --- run-sim.sh: standard output, exit status, no package tool --------------
# A copy of the two scripts in a tree whose build/default/bin/iodrv-sim runs
# the built simulator, with a cmake stand-in that talks on standard output as
# the real configure and build do.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/default/bin"
cp "$repo/scripts/run-sim.sh" "$repo/scripts/install-deps.sh" "$tree/scripts/"
{
  echo '#!/bin/sh'
  printf 'exec'
  printf ' %q' "${sim[@]}"
  printf ' "$@"\n'
} >"$tree/build/default/bin/iodrv-sim"
printf '#!/bin/sh\necho "-- Build files have been written to: build/default"\necho "[1/1] Linking CXX executable bin/iodrv-sim"\n' \
  >"$fake/cmake"
chmod +x "$tree/build/default/bin/iodrv-sim" "$fake/cmake"
rm -f "$work/apt.log"
nothing_missing=$("$tree/scripts/install-deps.sh" --missing 2>&1)
# options | what the run is (--help: a fixed text on standard output; a usage
# error: nothing there, exit status 2)
runs=(
  "--help|the help text"
  "--cycles 0|a usage error"
)
for r in "${runs[@]}"; do
  IFS='|' read -r opts what <<<"$r"
  # shellcheck disable=SC2086 # the options are words
  want=$(cd "$work" && "${sim[@]}" $opts 2>/dev/null)
  want_rc=$?
  # shellcheck disable=SC2086
  got=$(cd "$work" && "$tree/scripts/run-sim.sh" $opts 2>"$work/stderr")
  got_rc=$?
  if [ "$got" != "$want" ]; then
    say "$what: run-sim.sh $opts printed on standard output what iodrv-sim does not (< run-sim.sh, > iodrv-sim):"
    diff <(echo "$got") <(echo "$want") | head -20
  fi
  [ "$got_rc" = "$want_rc" ] || say "$what: run-sim.sh exited $got_rc, iodrv-sim $want_rc"
  grep -q "Linking CXX executable" "$work/stderr" || say "$what: the build's output did not reach standard error"
done
grep -q '^usage: iodrv-sim' <<<"$(cd "$work" && "$tree/scripts/run-sim.sh" --help 2>/dev/null)" ||
  say "run-sim.sh --help did not print iodrv-sim's usage"
if [ -z "$nothing_missing" ] && [ -e "$work/apt.log" ]; then
  say "nothing is missing, yet run-sim.sh called: $(cat "$work/apt.log")"
fi
[ -n "$nothing_missing" ] && echo "note: this machine lacks $(echo $nothing_missing); the no-package-tool check did not run"

[ $fail = 0 ] && echo "README package list = install-deps.sh; compilers asked; run-sim.sh prints only iodrv-sim's output"
exit $fail
