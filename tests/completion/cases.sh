# Reads the completion cases (tests/completion/cases) for one shell, for
# the drivers written in bash. Sourced; defines each_case.

# Prints $1 without the blanks at either end.
trim_blanks() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# each_case FILE SHELL: for each row of FILE that SHELL runs, calls
# `on_case LABEL WANT LINE WORD...` with the words bash splits the line
# into, and for each stand-in row `on_standin NAME`. Fails on a row it
# cannot read.
each_case() {
  local file=$1 shell=$2 row shells label want line words
  local -a split
  while IFS= read -r row; do
    [[ -z $row || $row == '#'* ]] && continue
    if [[ $row == 'standin '* ]]; then
      on_standin "${row#standin }"
      continue
    fi
    IFS='|' read -r shells label want line words <<<"$row"
    shells=$(trim_blanks "$shells")
    line=$(trim_blanks "$line")
    if [[ $line != \"*\" ]]; then
      echo "cases: the line is not in quotes: $row" >&2
      return 1
    fi
    [[ $shells == all || ,$shells, == *",$shell,"* ]] || continue
    line=${line:1:${#line}-2}
    words=$(trim_blanks "$words")
    if [[ -n $words ]]; then
      read -ra split <<<"$words"
      local i
      for i in "${!split[@]}"; do
        [[ ${split[i]} == '""' ]] && split[i]=
      done
    else
      read -ra split <<<"$line"
      [[ $line == *' ' ]] && split+=("")
    fi
    on_case "$(trim_blanks "$label")" "$(trim_blanks "$want")" "$line" \
      "${split[@]}"
  done <"$file"
}
