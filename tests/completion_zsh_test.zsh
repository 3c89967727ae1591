#!/usr/bin/env zsh
# Checks what the zsh completion for pelmark offers, by typing command lines
# and <Tab> into an interactive zsh on a pseudo-terminal, with compinit
# finding _pelmark on fpath as it does when installed. Every word the
# completion hands to compadd is recorded. Topic names come from a stand-in
# "pelmark" on PATH (tests/completion/bin).
#
# Usage: zsh -f completion_zsh_test.zsh path/to/completions/_pelmark

emulate -L zsh
setopt no_unset pipe_fail

script=${1:?usage: completion_zsh_test.zsh path/to/completions/_pelmark}
[[ -f $script ]] || { print -u2 "completion_zsh_test.zsh: no such file: $script"; exit 2 }
dir=${script:A:h}
standins=${0:A:h}/completion
tmp=$(mktemp -d)
trap 'zpty -d shell 2>/dev/null; rm -rf $tmp' EXIT
zmodload zsh/zpty

passed=0
failed=0

# Starts an interactive zsh with the pelmark in $1 first on PATH. Its
# compadd records the words it offers in $tmp/offered (a call with -O, -A
# or -D only fills an array, and offers nothing). The key ^X
# completes as <Tab> does, marks the end of it there and empties the line;
# one key rather than <Tab> and another, since zsh drops keys typed ahead
# when a completion finds nothing.
start() {
  zpty -d shell 2>/dev/null || true
  zpty shell env PATH=$1:$PATH HOME=$tmp zsh -f -i
  zpty -w shell "PS1='' PS2='' RPS1=''; fpath=(${(q)dir} \$fpath)"
  zpty -w shell 'autoload -Uz compinit && compinit -u -D'
  zpty -w shell "zstyle ':completion:*' menu no; LISTMAX=1000"
  zpty -w shell "compadd() {
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
      builtin compadd \"\$@\"; return
    fi
    local -a words
    builtin compadd -A words \"\$@\"
    (( \$#words )) && print -rl -- \$words >>$tmp/offered
    builtin compadd \"\$@\"
  }"
  zpty -w shell "probe() {
    zle complete-word
    print -r -- '<<finished>>' >>$tmp/offered
    BUFFER=
  }"
  zpty -w shell 'zle -N probe; bindkey "^X" probe'
  # Keys typed before the shell is ready would not reach its line editor.
  zpty -w shell "print -r -- ready >$tmp/ready"
  local i
  for i in {1..400}; do
    [[ -s $tmp/ready ]] && break
    sleep 0.05
  done
  rm -f $tmp/ready
}

# Prints, sorted and space-separated, what the completion offers at the end
# of LINE. What the shell shows meanwhile goes to $tmp/screen.
offered() {
  local line=$1 chunk i
  : >$tmp/offered
  : >$tmp/screen
  zpty -w -n shell "$line"$'\x18'
  for i in {1..400}; do
    grep -q '^<<finished>>$' $tmp/offered && break
    sleep 0.05
  done
  while zpty -r -t shell chunk; do print -rn -- $chunk >>$tmp/screen; done
  grep -q '^<<finished>>$' $tmp/offered || return 1
  { grep -v '^<<finished>>$' $tmp/offered || true } | LC_ALL=C sort -u |
    paste -sd ' ' -
}

# check LABEL WANT LINE: WANT is the space-separated list of everything that
# must be offered, in any order, and nothing else.
check() {
  local label=$1 want=$2 line=$3 got
  want=$(print -rl -- ${=want} | LC_ALL=C sort -u | paste -sd ' ' -)
  if ! got=$(offered $line); then
    print -r -- "FAIL $label: no answer from the shell"
    (( failed++ ))
  elif [[ $got == $want ]]; then
    (( passed++ ))
  else
    print -r -- "FAIL $label"
    print -r -- "  line: $line"
    print -r -- "  want: $want"
    print -r -- "  got:  $got"
    (( failed++ ))
  fi
  return 0
}

start $standins/bin
check "command word" "send" "pelmark s"
check "every command word" "help read send topics version" "pelmark "
check "option of send" "--priority" "pelmark send --pr"
check "every option of send" "--msg --priority --tags --title --topic" \
  "pelmark send --"
check "priority word" "high" "pelmark send --priority h"
check "every priority" "1 2 3 4 5 default high low max min urgent" \
  "pelmark send --priority "
check "priority after =" "max min" "pelmark send --priority=m"
check "options of read" "--count --follow --limit --since --timeout --topic" "pelmark read --"
check "since values" "10m 1d 1h 12h" "pelmark read --since 1"
check "timeout values" "10m 1h 1m" "pelmark read --timeout 1"
check "after the boolean option" "--timeout --topic" "pelmark read --follow --t"
check "topic names" "Info alerts ci-fel nightly-backups-offsite" \
  "pelmark send --topic "
check "topic names by prefix" "ci-fel" "pelmark read --topic c"
check "topic after an option with a value" "alerts" \
  "pelmark send --msg hi --topic a"
check "topic after =" "alerts" "pelmark send --topic=a"
check "option not given twice" "--msg --tags --title --topic" \
  "pelmark send --priority high --"
check "free text values" "" "pelmark send --title "
check "command without options" "" "pelmark topics --"

# When pelmark fails there are no topic names, and its error does not
# spill onto the command line being edited.
start $standins/broken
check "topics when pelmark fails" "" "pelmark read --topic "
if grep -q 'permission denied' $tmp/screen; then
  print -r -- "FAIL topics when pelmark fails: its error reached the terminal"
  (( failed++ ))
fi

print -r -- "$passed passed, $failed failed"
(( failed == 0 ))
