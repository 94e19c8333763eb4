# bash completion for halvo-cua: the five commands, each command's flags, and
# the values of --mode and of boolean flags. Installed as
# share/bash-completion/completions/halvo-cua; works sourced on its own too.

_halvo_cua_flags() {
  case "$1" in
    run) echo "--goal --device-id --mode --timeout --plan-timeout --stream --progress" ;;
    watch) echo "--history-id --timeout --stream --progress" ;;
    stop) echo "--task-id --history-id --timeout --stream --progress" ;;
  esac
}

# The values worth offering for a flag (named without dashes); nothing for
# free text, ids and durations.
_halvo_cua_values() {
  case "$1" in
    mode) echo "quick execute process ultra" ;;
    stream | progress) echo "true false" ;;
  esac
}

_halvo_cua() {
  COMPREPLY=()
  # bash splits "--mode=ex" at "=" when "=" is in COMP_WORDBREAKS; join such
  # words back into the arguments the program will see.
  local -a args=()
  local i word joined=0
  for ((i = 1; i <= COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if ((${#args[@]} > 0)) && [[ $word == "=" && ${args[-1]} == -* && ${args[-1]} != *=* ]]; then
      args[-1]+="="
      joined=1
    elif ((${#args[@]} > 0)) && ((joined)); then
      args[-1]+="$word"
      joined=0
    else
      args+=("$word")
      joined=0
    fi
  done
  local n=${#args[@]}
  local cur="${args[n - 1]}"

  if ((n == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "status devices run watch stop" -- "$cur")
    return
  fi
  local flags
  flags="$(_halvo_cua_flags "${args[0]}")"
  [[ -n $flags ]] || return

  # Walk the flags before the current word as the program parses them: a
  # text or duration flag without "=" takes the next argument; parsing stops
  # at "--" and at the first argument that is not a flag.
  local name
  for ((i = 1; i < n - 1; i++)); do
    word="${args[i]}"
    [[ $word == "--" || $word != -?* ]] && return
    name="${word#-}"
    name="${name#-}"
    [[ $name == *=* ]] && continue
    case "$name" in
      stream | progress) ;;
      *) ((i++)) ;;
    esac
  done
  if ((i == n)); then
    # The current word is the value of the flag before it.
    name="${args[n - 2]#-}"
    name="${name#-}"
    mapfile -t COMPREPLY < <(compgen -W "$(_halvo_cua_values "$name")" -- "$cur")
    return
  fi

  if [[ $cur == -*=* ]]; then
    name="${cur%%=*}"
    name="${name#-}"
    name="${name#-}"
    local value="${cur#*=}" prefix=""
    # Without "=" in COMP_WORDBREAKS the reply replaces the whole word.
    [[ $COMP_WORDBREAKS == *=* ]] || prefix="${cur%%=*}="
    mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$(_halvo_cua_values "$name")" -- "$value")
  elif [[ -z $cur || $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
  fi
}

complete -F _halvo_cua halvo-cua
