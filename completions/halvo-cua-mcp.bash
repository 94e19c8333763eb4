# bash completion for halvo-cua-mcp: the flags of its HTTP mode (without any
# it serves stdio), and files for --auth-token-file, --tls-cert and --tls-key. Installed as
# share/bash-completion/completions/halvo-cua-mcp; works sourced on its own too.

_halvo_cua_mcp() {
  COMPREPLY=()
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD - 1]}"
  # "--flag=value" arrives as "--flag" "=" "value" when "=" is in
  # COMP_WORDBREAKS.
  if [[ $cur == "=" ]]; then
    prev="${COMP_WORDS[COMP_CWORD - 1]}" cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD >= 2)); then
    prev="${COMP_WORDS[COMP_CWORD - 2]}"
  elif [[ $cur == --*=* ]]; then
    prev="${cur%%=*}" cur="${cur#*=}"
  fi
  case "$prev" in
    --auth-token-file | --tls-cert | --tls-key)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --listen | --allowed-origin | --max-connections | --max-calls)
      return
      ;;
  esac
  if [[ -z $cur || $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--listen --auth-token-file --allowed-origin --tls-cert --tls-key --max-connections --max-calls" -- "$cur")
  fi
}

complete -F _halvo_cua_mcp halvo-cua-mcp
