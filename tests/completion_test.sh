#!/usr/bin/env bash
# Checks what the bash completion for pelmark offers, by calling the function
# it registers in a clean bash session the way bash does on <Tab>. Topic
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

check "command word" "send" \
  "pelmark s" pelmark s
check "every command word" "help read send topics version" \
  "pelmark " pelmark ""
check "a dash at the command word" "--help --version" \
  "pelmark -" pelmark -
check "option of send" "--priority" \
  "pelmark send --pr" pelmark send --pr
check "every option of send" "--msg --priority --tags --title --topic" \
  "pelmark send --" pelmark send --
check "priority word" "high" \
  "pelmark send --priority h" pelmark send --priority h
check "every priority" "1 2 3 4 5 default high low max min urgent" \
  "pelmark send --priority " pelmark send --priority ""
check "options of read" "--count --follow --limit --since --timeout --topic" \
  "pelmark read --" pelmark read --
check "one-dash option of read" "-since" \
  "pelmark read -s" pelmark read -s
check "since values" "10m 1d 1h 12h" \
  "pelmark read --since 1" pelmark read --since 1
check "topic names" "Info alerts ci-fel nightly-backups-offsite" \
  "pelmark send --topic " pelmark send --topic ""
check "topic names by prefix" "ci-fel" \
  "pelmark read --topic c" pelmark read --topic c
check "topic after an option with a value" "alerts" \
  "pelmark send --msg hi --topic a" pelmark send --msg hi --topic a
# bash splits "--topic=al" at "=" while "=" is in COMP_WORDBREAKS.
check "topic after =" "Info alerts ci-fel nightly-backups-offsite" \
  "pelmark send --topic=" pelmark send --topic =
check "topic after = by prefix" "alerts" \
  "pelmark send --topic=a" pelmark send --topic = a
check "one-dash option with =" "10m 1d 1h 12h" \
  "pelmark read -since=1" pelmark read -since = 1
check "option after a value joined by =" \
  "--count --follow --limit --since --timeout --topic" \
  "pelmark read --topic=x --" pelmark read --topic = x --
# Without "=" in COMP_WORDBREAKS the whole argument is replaced.
check "value in the same word" "--priority=max --priority=min" \
  "pelmark send --priority=m" pelmark send --priority=m
check "timeout values" "10m 1h 1m" \
  "pelmark read --timeout 1" pelmark read --timeout 1
# --follow takes no value: what follows it is the next option.
check "after the boolean option" "--timeout --topic" \
  "pelmark read --follow --t" pelmark read --follow --t
check "value that looks like an option" "" \
  "pelmark send --msg --" pelmark send --msg --
check "free text values" "" \
  "pelmark send --title " pelmark send --title ""
check "after the options end" "" \
  "pelmark send hello --" pelmark send hello --
check "after --" "" \
  "pelmark read -- --" pelmark read -- --
check "command without options" "" \
  "pelmark topics --" pelmark topics --

# When pelmark fails there are no topic names, and its error does not
# spill onto the command line being edited.
bin=$standins/broken
check "topics when pelmark fails" "" \
  "pelmark read --topic " pelmark read --topic ""
if [[ -s $tmp/stderr ]]; then
  echo "FAIL topics when pelmark fails: wrote to standard error:"
  cat "$tmp/stderr"
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
((failed == 0))
