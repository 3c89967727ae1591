#!/usr/bin/env bash
# Checks what the bash completion for pelmark offers for the cases of
# tests/completion/cases (shared with the zsh and fish drivers), by calling
# the function it registers in a clean bash session the way bash does on
# <Tab>. Topic
# names come from a stand-in "pelmark" on PATH (tests/completion/bin).
#
# Usage: completion_test.sh path/to/completions/pelmark.bash

set -u

script=${1:?usage: completion_test.sh path/to/completions/pelmark.bash}
[[ -f $script ]] || {
  echo "completion_test.sh: no such file: $script" >&2
  exit 2
}
standins=$(cd "$(dirname "$0")/completion" && pwd)
# Paths in the cases are relative to the stand-ins' folder.
cd "$standins" || exit 2

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
bin=$standins/bin

passed=0
failed=0

# Prints, sorted and space-separated, what the completion offers for the
# command line LINE split into the words after it (the last one is the word
# being completed), with the pelmark in $bin first on PATH. Whatever the
# session writes to standard error goes to $tmp/stderr.
offered() {
  local line=$1
  shift
  PATH="$bin:$PATH" bash --norc --noprofile -c '
    source "$1" || exit 3
    registered=$(complete -p pelmark) || exit 4
    function=${registered##*-F }
    function=${function%% *}
    COMP_LINE=$2
    COMP_POINT=${#2}
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$function" pelmark "${COMP_WORDS[COMP_CWORD]}" \
      "${COMP_WORDS[COMP_CWORD - 1]}" || exit 5
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$script" "$line" "$@" 2>"$tmp/stderr" | LC_ALL=C sort | paste -sd ' ' -
  return "${PIPESTATUS[0]}"
}

# check LABEL WANT LINE WORD...: WANT is the space-separated list of
# everything that must be offered, in any order, and nothing else.
check() {
  local label=$1 want=$2 got
  shift 2
  want=$(printf '%s\n' $want | LC_ALL=C sort | paste -sd ' ' -)
  if ! got=$(offered "$@"); then
    echo "FAIL $label: the completion session failed"
    failed=$((failed + 1))
  elif [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $label"
    echo "  line: $1"
    echo "  want: $want"
    echo "  got:  $got"
    failed=$((failed + 1))
  fi
}

# Each case of the shared file; a failing pelmark must also leave standard
# error empty, which is checked after its case, the last.
on_standin() { bin=$standins/$1; }
on_case() { check "$@"; }
source "$standins/cases.sh"
each_case "$standins/cases" bash || exit 2
if [[ $bin == "$standins/broken" && -s $tmp/stderr ]]; then
  echo "FAIL topics when pelmark fails: wrote to standard error:"
  cat "$tmp/stderr"
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
((failed == 0))
