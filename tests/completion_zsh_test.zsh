#!/usr/bin/env zsh
# Checks what the zsh completion for pelmark offers for the cases of
# tests/completion/cases (shared with the bash and fish drivers), by typing command lines
# and <Tab> into an interactive zsh on a pseudo-terminal, with compinit
# finding _pelmark on fpath as it does when installed. Every word the
# completion hands to compadd is recorded. Topic names come from a stand-in
# "pelmark" on PATH (tests/completion/bin).
#
# Usage: zsh -f completion_zsh_test.zsh path/to/completions/_pelmark

emulate -L zsh
setopt no_unset pipe_fail extended_glob

script=${1:?usage: completion_zsh_test.zsh path/to/completions/_pelmark}
[[ -f $script ]] || { print -u2 "completion_zsh_test.zsh: no such file: $script"; exit 2 }
dir=${script:A:h}
standins=${0:A:h}/completion
# Paths in the cases are relative to the stand-ins' folder.
cd $standins || exit 2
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

# Each case of the shared file (tests/completion/cases) that zsh runs; a
# failing pelmark's error must also stay off the terminal, which is checked
# after its case, the last.
start $standins/bin
standin=bin
local row shells label want line
local -a fields
while IFS= read -r row; do
  [[ -z $row || $row == '#'* ]] && continue
  if [[ $row == 'standin '* ]]; then
    standin=${row#standin }
    start $standins/$standin
    continue
  fi
  fields=("${(@s:|:)row}")
  # Blanks around a field are not part of it.
  fields=("${(@)${(@)fields##[[:space:]]##}%%[[:space:]]##}")
  shells=$fields[1] label=$fields[2] want=$fields[3] line=$fields[4]
  if [[ $line != \"*\" ]]; then
    print -u2 -r -- "cases: the line is not in quotes: $row"
    exit 2
  fi
  [[ $shells == all || ,$shells, == *,zsh,* ]] || continue
  check "$label" "$want" "${line[2,-2]}"
done <$standins/cases
if [[ $standin == broken ]] && grep -q 'permission denied' $tmp/screen; then
  print -r -- "FAIL topics when pelmark fails: its error reached the terminal"
  (( failed++ ))
fi

print -r -- "$passed passed, $failed failed"
(( failed == 0 ))
