#!/usr/bin/env bash
# Checks what the fish completion for pelmark offers for the cases of
# tests/completion/cases (shared with the bash and zsh drivers), by asking fish
# (`complete -C`) to complete command lines, with the completion found by
# name on fish_complete_path as it is when installed. Topic names come from
# a stand-in "pelmark" on PATH (tests/completion/bin).
#
# Usage: completion_fish_test.sh path/to/completions/pelmark.fish

set -u

script=${1:?usage: completion_fish_test.sh path/to/completions/pelmark.fish}
[[ -f $script ]] || {
  echo "completion_fish_test.sh: no such file: $script" >&2
  exit 2
}
dir=$(cd "$(dirname "$script")" && pwd)
standins=$(cd "$(dirname "$0")/completion" && pwd)
# Paths in the cases are relative to the stand-ins' folder.
cd "$standins" || exit 2

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
# fish keeps its history and settings under these; keep them out of $HOME.
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
bin=$standins/bin

passed=0
failed=0

# Prints, sorted and space-separated, what fish offers at the end of LINE,
# with the pelmark in $bin first on PATH. Whatever fish writes to standard
# error goes to $tmp/stderr.
offered() {
  PATH="$bin:$PATH" fish --no-config -c '
    set fish_complete_path $argv[1] $fish_complete_path
    complete -C $argv[2]' "$dir" "$1" 2>"$tmp/stderr" |
    cut -f1 | LC_ALL=C sort | paste -sd ' ' -
  return "${PIPESTATUS[0]}"
}

# check LABEL WANT LINE: WANT is the space-separated list of everything that
# must be offered, in any order, and nothing else.
check() {
  local label=$1 want=$2 line=$3 got
  want=$(printf '%s\n' $want | LC_ALL=C sort | paste -sd ' ' -)
  if ! got=$(offered "$line"); then
    echo "FAIL $label: fish failed"
    failed=$((failed + 1))
  elif [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $label"
    echo "  line: $line"
    echo "  want: $want"
    echo "  got:  $got"
    failed=$((failed + 1))
  fi
}

# Each case of the shared file; a failing pelmark must also leave standard
# error empty, which is checked after its case, the last.
on_standin() { bin=$standins/$1; }
on_case() { check "$1" "$2" "$3"; }
source "$standins/cases.sh"
each_case "$standins/cases" fish || exit 2
if [[ $bin == "$standins/broken" && -s $tmp/stderr ]]; then
  echo "FAIL topics when pelmark fails: wrote to standard error:"
  cat "$tmp/stderr"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))
