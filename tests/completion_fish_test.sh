#!/usr/bin/env bash
# Checks what the fish completion for pelmark offers, by asking fish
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

check "command word" "send" "pelmark s"
check "every command word" "help read send topics version" "pelmark "
check "option of send" "--priority" "pelmark send --pr"
check "every option of send" "--msg --priority --tags --title --topic" \
  "pelmark send --"
check "priority word" "high" "pelmark send --priority h"
check "every priority" "1 2 3 4 5 default high low max min urgent" \
  "pelmark send --priority "
check "priority after =" "--priority=max --priority=min" \
  "pelmark send --priority=m"
check "options of read" "--count --follow --limit --since --timeout --topic" "pelmark read --"
check "since values" "10m 1d 1h 12h" "pelmark read --since 1"
check "timeout values" "10m 1h 1m" "pelmark read --timeout 1"
check "after the boolean option" "--timeout --topic" "pelmark read --follow --t"
check "topic names" "Info alerts ci-fel nightly-backups-offsite" \
  "pelmark send --topic "
check "topic names by prefix" "ci-fel" "pelmark read --topic c"
check "topic after an option with a value" "alerts" \
  "pelmark send --msg hi --topic a"
check "topic after =" "--topic=alerts" "pelmark send --topic=a"
check "free text values" "" "pelmark send --title "
check "command without options" "" "pelmark topics --"
check "after --" "" "pelmark read -- --"

# When pelmark fails there are no topic names, and its error does not
# spill onto the command line being edited.
bin=$standins/broken
check "topics when pelmark fails" "" "pelmark read --topic "
if [[ -s $tmp/stderr ]]; then
  echo "FAIL topics when pelmark fails: wrote to standard error:"
  cat "$tmp/stderr"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))
