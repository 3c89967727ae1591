# Bash completion for pelmark(1): command words, the options of send, read,
# ask, run, clear and delete, the command that run runs and its arguments,
# priority words, a few --since and --timeout values, paths for --file and
# --msg-file, boolean values, and the topics the configuration knows (from
# "pelmark topics").

# Adds to COMPREPLY each word after the first argument that begins with it.
_pelmark_add() {
  local prefix=$1 word
  shift
  for word in "$@"; do
    [[ $word == "$prefix"* ]] && COMPREPLY+=("$word")
  done
  return 0
}

# Prints the configured topic names, one per line. Each line of
# "pelmark topics" is a two-character marker ("* " for the default topic),
# the name padded with spaces, and its description.
_pelmark_topics() {
  local line
  while IFS= read -r line; do
    line=${line:2}
    line=${line%% *}
    [[ -n $line ]] && printf '%s\n' "$line"
  done < <(command pelmark topics 2>/dev/null)
  return 0
}

# Completes the value `$2` of option `$1` (given without its dashes).
_pelmark_value() {
  local name=$1 cur=$2
  local -a words=()
  case $name in
    topic | topics) mapfile -t words < <(_pelmark_topics) ;;
    priority) words=(min low default high max urgent 1 2 3 4 5) ;;
    since) words=(10m 1h 2h 12h 1d all none latest) ;;
    choices) words=(yes,no) ;;
    timeout | exec-timeout) words=(30s 1m 10m 1h) ;;
    exec-failure) words=(report stop) ;;
    follow | exec | json | markdown | show-command | no-cache | no-firebase) words=(true false) ;;
    file | msg-file | state)
      # Paths, and "-" for standard input as a message file; readline
      # quotes paths and marks directories.
      mapfile -t words < <(compgen -f -- "$cur")
      if [[ $name == msg-file ]]; then _pelmark_add "$cur" -; fi
      COMPREPLY+=("${words[@]}")
      compopt -o filenames 2>/dev/null
      return 0
      ;;
  esac
  _pelmark_add "$cur" "${words[@]}"
}

# Completes the command that "pelmark run" runs: its name when it is the
# word being completed (the argument $1 is the index of the command word in
# COMP_WORDS), else its arguments, as bash-completion completes them when it
# is loaded and as paths when it is not.
_pelmark_command() {
  local at=$1 cur=${COMP_WORDS[COMP_CWORD]}
  if ((at == COMP_CWORD)); then
    mapfile -t COMPREPLY < <(compgen -c -- "$cur" | LC_ALL=C sort -u)
  elif declare -F _command_offset >/dev/null; then
    _command_offset "$at"
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
  return 0
}

_pelmark() {
  COMPREPLY=()
  # With "=" in COMP_WORDBREAKS, "--topic=al" arrives as "--topic" "=" "al";
  # join such pieces back so that each entry is one argument as pelmark
  # sees it.
  # at[k] is where the argument args[k] starts in COMP_WORDS.
  local -a args=() at=()
  local i word last join=0
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    last=$((${#args[@]} - 1))
    if ((join)); then
      args[last]+=$word
      join=0
    elif [[ $word == = && $last -ge 1 && ${args[last]} == -* &&
      ${args[last]} != *=* ]]; then
      args[last]+==
      join=1
    else
      args+=("$word")
      at+=("$i")
    fi
  done
  local n=$((${#args[@]} - 1))
  local cur=${args[n]}

  if ((n == 1)); then
    if [[ $cur == -* ]]; then
      _pelmark_add "$cur" --help --version
    else
      _pelmark_add "$cur" send read ask run clear delete topics help version
    fi
    return 0
  fi

  local -a options
  case ${args[1]} in
    send)
      options=(--topic --title --msg --msg-file --priority --tags --json
        --click --actions --attach --file --filename --icon --delay
        --markdown --email --sequence-id --no-cache --no-firebase)
      ;;
    read)
      options=(--topic --since --limit --json --follow --count --timeout
        --priority --tags --title --message --topics --state --exec
        --exec-failure --exec-timeout)
      ;;
    ask)
      options=(--topic --title --msg --msg-file --priority --tags --click
        --icon --markdown --choices --timeout --reply-topic --reply-url
        --json)
      ;;
    run)
      options=(--topic --title --priority --tags --msg --click --icon --file
        --show-command --tail)
      ;;
    clear | delete) options=(--topic) ;;
    *) return 0 ;;
  esac

  # Follow pelmark's own reading of the options: every option but -h and
  # the booleans take a value, joined with "=" or as the next argument
  # whatever it looks like, and reading stops at the first argument that is
  # not an option; for run, that one is the command.
  # For read, the words after -exec and the options are its program's.
  local value_of= exec=
  for ((i = 2; i < n; i++)); do
    word=${args[i]}
    if [[ -n $value_of ]]; then
      value_of=
      continue
    fi
    case $word in
      - | --)
        [[ ${args[1]} == run ]] || return 0
        [[ $word == -- ]] && ((i++))
        _pelmark_command "${at[i]}"
        return 0
        ;;
      -exec | --exec) exec=1 ;;
      -h | -help | --help | -json | --json | -markdown | --markdown | -follow | \
        --follow | -show-command | --show-command | -no-cache | --no-cache | \
        -no-firebase | --no-firebase | -*=*) ;;
      -*) value_of=$word ;;
      *)
        [[ ${args[1]} == run || -n $exec ]] || return 0
        _pelmark_command "${at[i]}"
        return 0
        ;;
    esac
  done

  if [[ -n $value_of ]]; then
    value_of=${value_of#-}
    _pelmark_value "${value_of#-}" "$cur"
  elif [[ $cur == -*=* ]]; then
    local option=${cur%%=*}
    option=${option#-}
    _pelmark_value "${option#-}" "${cur#*=}"
    # Without "=" as a word break, bash replaces the whole argument.
    if [[ ${COMP_WORDS[COMP_CWORD]} == -*=* ]]; then
      for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${cur%%=*}=${COMPREPLY[i]}
      done
    fi
  elif [[ (${args[1]} == run || -n $exec) && $cur != -* ]]; then
    _pelmark_command "${at[n]}"
  elif [[ $cur == -[!-]* ]]; then
    _pelmark_add "$cur" "${options[@]#-}"
  else
    _pelmark_add "$cur" "${options[@]}"
  fi
  return 0
}

complete -F _pelmark pelmark
