#!/usr/bin/env bash
# The shell completions: each script parses (bash -n, zsh -n, fish -n), each
# shell offers the same commands, flags and values for the same command lines,
# and every flag offered is one the program accepts.
# zsh and fish are checked when they are installed.
# Usage: check_completions.sh PROGRAM COMPLETIONS_DIR
set -uo pipefail
program="$1" dir="$(realpath "$2")"
here="$(dirname "$(realpath "$0")")"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# What bash offers: the words split as bash splits them ("=" is in
# COMP_WORDBREAKS), the last one being the word under the cursor. The program
# is the line's first word, and its file and function are named after it.
bash_complete() {
  local name="${1%% *}"
  bash --norc --noprofile -c '
    source "$1"
    read -ra typed <<<"$2"
    [[ $2 == *" " ]] && typed+=("")
    COMP_WORDS=()
    for w in "${typed[@]}"; do
      if [[ $w == -*=* ]]; then
        COMP_WORDS+=("${w%%=*}" "=")
        [[ -n ${w#*=} ]] && COMP_WORDS+=("${w#*=}")
      else
        COMP_WORDS+=("$w")
      fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE="$2" COMP_POINT=${#2}
    "$3"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$dir/$name.bash" "$1" "_${name//-/_}"
}
fish_complete() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/${1%% *}.fish" "$1" | cut -f1
}

# The offers of SHELL for each command line: "## LINE", then one offer a line.
offers() {
  local shell="$1" line
  shift
  if [ "$shell" = zsh ]; then
    zsh -f "$here/zsh_complete.zsh" "$dir" "$@"
    return
  fi
  for line in "$@"; do
    echo "## $line"
    "${shell}_complete" "$line"
  done
}

# One line per case: the command line, "|", the offers (sorted). Values after
# "=" are compared without the flag in front (fish repeats it).
cases=(
  "halvo-cua |devices run status stop watch"
  "halvo-cua r|run"
  "halvo-cua run --|--device-id --goal --mode --plan-timeout --progress --stream --timeout"
  "halvo-cua watch --|--history-id --progress --stream --timeout"
  "halvo-cua stop --|--history-id --progress --stream --task-id --timeout"
  "halvo-cua stop --t|--task-id --timeout"
  "halvo-cua status |"
  "halvo-cua devices --|"
  "halvo-cua run --mode |execute process quick ultra"
  "halvo-cua run --mode=p|process"
  "halvo-cua run --goal |"
  "halvo-cua run --goal stop --h|"
  "halvo-cua run --goal stop --m|--mode"
  "halvo-cua watch --timeout 5m --stream --h|--history-id"
  "halvo-cua-mcp --|--allowed-origin --auth-token-file --listen --max-calls --max-connections --tls-cert --tls-key"
  "halvo-cua-mcp --listen 127.0.0.1:0 --max-c|--max-calls --max-connections"
  "halvo-cua-mcp --max-calls |"
  "halvo-cua-mcp --listen 127.0.0.1:8443 --t|--tls-cert --tls-key"
  "halvo-cua-mcp --a|--allowed-origin --auth-token-file"
  "halvo-cua-mcp --listen 127.0.0.1:8808 --a|--allowed-origin --auth-token-file"
  "halvo-cua-mcp --listen |"
)

shells=(bash)
if command -v zsh >/dev/null 2>&1; then shells+=(zsh); else echo "skip: zsh is not installed"; fi
if command -v fish >/dev/null 2>&1; then shells+=(fish); else echo "skip: fish is not installed"; fi

for shell in "${shells[@]}"; do
  case "$shell" in
    bash) files=("$dir/halvo-cua.bash" "$dir/halvo-cua-mcp.bash") syntax=(bash -n) ;;
    zsh) files=("$dir/_halvo-cua" "$dir/_halvo-cua-mcp") syntax=(zsh -n) ;;
    fish) files=("$dir/halvo-cua.fish" "$dir/halvo-cua-mcp.fish") syntax=(fish --no-execute) ;;
  esac
  for file in "${files[@]}"; do
    if err="$("${syntax[@]}" "$file" 2>&1)"; then pass "$shell: $(basename "$file") parses"; else fail "$shell: $err"; fi
  done
  lines=()
  for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
  all="$(offers "$shell" "${lines[@]}")"
  for c in "${cases[@]}"; do
    line="${c%%|*}" want="${c#*|}"
    got="$(awk -v want="## $line" '/^## / { inside = ($0 == want); next } inside' <<<"$all" |
      sed -e 's/^-[-a-z]*=//' | sort -u | grep -v '^$' | tr '\n' ' ' | sed -e 's/ $//')"
    if [ "$got" = "$want" ]; then pass "$shell: '$line' offers [$want]"; else fail "$shell: '$line' offers [$got], want [$want]"; fi
  done
done

# Every flag offered is one the program knows. A positional argument after it
# ends every command line before the program would contact anything.
for cmd in status devices run watch stop; do
  out="$("$program" "$cmd" positional)"
  if grep -q '"unknown command' <<<"$out"; then fail "$cmd: the program does not know the command: $out"; fi
  for flag in $(bash_complete "halvo-cua $cmd --") --no-such-flag; do
    out="$("$program" "$cmd" "$flag=1" positional)"
    if grep -q '"flag provided but not defined' <<<"$out"; then undefined=1; else undefined=0; fi
    if [ "$flag" = --no-such-flag ]; then
      [ "$undefined" = 1 ] || fail "$cmd: an unknown flag was not refused (the check would pass anything): $out"
    elif [ "$undefined" = 1 ]; then
      fail "$cmd: completion offers $flag, the program refuses it: $out"
    else
      pass "$cmd: the program accepts $flag"
    fi
  done
done

# The same for the server, beside the program: it refuses an unknown flag
# before it would listen, and a known one with a value it cannot take.
server="$(dirname "$program")/halvo-cua-mcp"
for flag in $(bash_complete "halvo-cua-mcp --") --no-such-flag; do
  out="$("$server" "$flag=1")"
  if grep -q '"unknown argument' <<<"$out"; then undefined=1; else undefined=0; fi
  if [ "$flag" = --no-such-flag ]; then
    [ "$undefined" = 1 ] || fail "halvo-cua-mcp: an unknown flag was not refused (the check would pass anything): $out"
  elif [ "$undefined" = 1 ]; then
    fail "halvo-cua-mcp: completion offers $flag, the program refuses it: $out"
  else
    pass "halvo-cua-mcp: the program accepts $flag"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures completion checks failed"; exit 1; }
