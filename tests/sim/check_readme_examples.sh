#!/usr/bin/env bash
# check_readme_examples.sh REPO [EMULATOR...] IODRV_SIM
# Every example line of the README and of the pages in docs/ that names one
# of the sample files in world/nets/ runs against the built iodrv-sim and
# exits 0, and writes the files its --vcd and --json name; among them the
# sample load and stimulus are used. The sample files beside the built
# program are the repository's. Each line runs in an empty folder where
# world/ is the repository's, so its relative paths mean what they mean at
# the top of the repository and its output files land in the folder.
# Then the links between the pages: every relative link of the README, the
# pages in docs/ and capture/FORMAT.md names a file that exists and, with a
# '#', a heading of that page; every page in docs/ and capture/FORMAT.md is
# linked from the README.
set -uo pipefail
repo=$1
shift
sim=("$@")
bindir=$(dirname "${sim[-1]}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say() {
  echo "FAIL: $*"
  fail=1
}

for f in sample.net sample.load sample.stim; do
  cmp -s "$repo/world/nets/$f" "$bindir/$f" || say "$bindir/$f is not world/nets/$f"
done

pages=("$repo/README.md" "$repo"/docs/*.md)

# The lines inside ```sh blocks that call the simulator (through run-sim.sh or
# directly) and name a sample file; a trailing '# comment' is not part of it.
mapfile -t lines < <(awk '/^```sh/ { in_sh = 1; next } /^```/ { in_sh = 0 } in_sh' "${pages[@]}" |
  grep -E '^(scripts/run-sim\.sh|build/[^ ]+/bin/iodrv-sim)( |$)' | grep 'world/nets/sample\.' | sed 's/[[:space:]]*#.*$//')
joined=$(printf '%s\n' "${lines[@]}")
grep -q -- '--load world/nets/sample.load' <<<"$joined" || say "no example runs --load world/nets/sample.load"
grep -q -- '--inputs world/nets/sample.stim' <<<"$joined" || say "no example runs --inputs world/nets/sample.stim"

n=0
for line in "${lines[@]}"; do
  n=$((n + 1))
  dir=$work/run$n
  mkdir "$dir"
  ln -s "$repo/world" "$dir/world"
  read -r -a words <<<"$line"
  out=$(cd "$dir" && "${sim[@]}" "${words[@]:1}" 2>&1)
  rc=$?
  if [ $rc != 0 ]; then
    say "'$line' exited $rc: $(tail -5 <<<"$out")"
    continue
  fi
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    case ${words[i]} in
      --vcd | --json)
        [ -s "$dir/${words[i + 1]}" ] || say "'$line' wrote no ${words[i + 1]}"
        ;;
    esac
  done
done
[ $fail = 0 ] && echo "$n example lines with the sample files ran with exit status 0"

# --- links between the pages -------------------------------------------------
# A heading's anchor as the usual Markdown renderers make it: lower case,
# code marks and punctuation dropped, each blank a hyphen.
anchors() {
  awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
links=0
for page in "${pages[@]}" "$repo/capture/FORMAT.md"; do
  dir=$(dirname "$page")
  name=${page#"$repo"/}
  # The targets of [text](target), outside code blocks and code spans (a
  # span may go on over a line's end).
  # shellcheck disable=SC2016 # the backticks are Markdown's code marks
  while IFS= read -r target; do
    links=$((links + 1))
    case $target in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=
    [[ $target == *"#"* ]] && anchor=${target#*#}
    path=$page
    [ -n "$file" ] && path=$dir/$file
    if [ ! -e "$path" ]; then
      say "$name links to $target: no such file"
    elif [ -n "$anchor" ] && ! anchors "$path" | grep -qx -- "$anchor"; then
      say "$name links to $target: no heading with that anchor"
    fi
  done < <(awk '/^```/ { fence = !fence; next } !fence' "$page" | tr '\n' ' ' | sed 's/`[^`]*`//g' |
    grep -o '\]([^) ]*)' | sed -e 's/^](//' -e 's/)$//')
done
for page in "$repo"/docs/*.md "$repo/capture/FORMAT.md"; do
  rel=${page#"$repo"/}
  grep -q "]($rel\(#[^)]*\)\?)" "$repo/README.md" || say "the README does not link $rel"
done
[ $fail = 0 ] && echo "$links links between the pages resolve; the README links every page in docs/ and capture/FORMAT.md"
exit $fail
