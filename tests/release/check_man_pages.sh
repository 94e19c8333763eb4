#!/usr/bin/env bash
# The manual pages: they format without a warning, carry the project's
# version, and document what the programs have: every command and flag of
# halvo-cua (the flags as its completion offers them, which the completion
# test holds to the program), every environment variable of
# docs/configuration.md, every flag in the emulator's own usage text, and
# every tool the MCP server lists.
# Usage: check_man_pages.sh VERSION SOURCE_DIR EMULATOR MCP_SERVER
set -uo pipefail
version="$1" src="$2" emulator="$3" mcp="$4"
cli_page="$src/docs/man/halvo-cua.1" emu_page="$src/docs/man/halvo-cua-emulator.1"
mcp_page="$src/docs/man/halvo-cua-mcp.1"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

for page in "$cli_page" "$emu_page" "$mcp_page"; do
  name="$(basename "$page")"
  if command -v groff >/dev/null 2>&1; then
    warnings="$(groff -man -ww -z "$page" 2>&1)"
    if [ -z "$warnings" ]; then pass "$name formats without warnings"; else fail "$name: $warnings"; fi
  else
    echo "skip: groff is not installed"
  fi
  if grep -Eq "^\.TH [^ ]+ 1 [^ ]+ \"halvo-cua $version\"" "$page"; then
    pass "$name is of version $version"
  else
    fail "$name: not of version $version: $(grep '^\.TH' "$page")"
  fi
done

# In roff source a flag's dashes are written \-.
documents() { grep -qF -- "$2" "$1"; }
roff() { sed -e 's/-/\\-/g' <<<"$1"; }

for cmd in status devices run watch stop; do
  if grep -Eq "^\.(B|BR) $cmd\b" "$cli_page"; then pass "halvo-cua.1 documents $cmd"; else fail "halvo-cua.1 does not document the command $cmd"; fi
done
flags="$(bash --norc --noprofile -c 'source "$1"; for c in run watch stop; do _halvo_cua_flags $c; done' _ \
  "$src/completions/halvo-cua.bash" | tr ' ' '\n' | sort -u)"
[ -n "$flags" ] || fail "no flags from the bash completion"
for flag in $flags; do
  if documents "$cli_page" "$(roff "$flag")"; then pass "halvo-cua.1 documents $flag"; else fail "halvo-cua.1 does not document $flag"; fi
done
variables="$(grep -Eo '^\| `[A-Z_]+`' "$src/docs/configuration.md" | tr -d '|` ')"
[ -n "$variables" ] || fail "no environment variables found in docs/configuration.md"
for var in $variables; do
  if documents "$cli_page" "$(roff "$var")"; then pass "halvo-cua.1 documents $var"; else fail "halvo-cua.1 does not document $var"; fi
done
if documents "$cli_page" 'share/halvo\-cua/schema/'; then pass "halvo-cua.1 names the schemas' folder"; else fail "halvo-cua.1 does not name share/halvo-cua/schema/"; fi

# The emulator prints its usage on an unknown argument.
usage="$("$emulator" --no-such-argument 2>&1 >/dev/null)"
emu_flags="$(grep -Eo '\[--[a-z-]+' <<<"$usage" | tr -d '[' | sort -u)"
[ -n "$emu_flags" ] || fail "no flags in the emulator's usage: $usage"
for flag in $emu_flags; do
  if grep -Eq "^\.(B|BI) $(roff "$flag" | sed -e 's/\\/\\\\/g')( |$)" "$emu_page"; then
    pass "halvo-cua-emulator.1 documents $flag"
  else
    fail "halvo-cua-emulator.1 has no entry for $flag"
  fi
done

# The MCP server names its tools in its tools/list answer.
tools="$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"man","version":"1"}}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' | "$mcp" | grep -Eo '"name":"[a-z_]+"' | grep -v 'halvo-cua-mcp' | cut -d'"' -f4 | sort -u)"
[ -n "$tools" ] || fail "no tools from halvo-cua-mcp's tools/list"
for tool in $tools; do
  if grep -Eq "^\.B $tool\$" "$mcp_page"; then pass "halvo-cua-mcp.1 documents $tool"; else fail "halvo-cua-mcp.1 has no entry for $tool"; fi
done
mcp_flags="$(bash --norc --noprofile -c 'source "$1"; COMP_WORDS=(halvo-cua-mcp --) COMP_CWORD=1; _halvo_cua_mcp
  printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completions/halvo-cua-mcp.bash")"
[ -n "$mcp_flags" ] || fail "no flags from the halvo-cua-mcp bash completion"
for flag in $mcp_flags; do
  if grep -Eq "^\.(B|BI) $(roff "$flag" | sed -e 's/\\/\\\\/g')( |$)" "$mcp_page"; then
    pass "halvo-cua-mcp.1 documents $flag"
  else
    fail "halvo-cua-mcp.1 has no entry for $flag"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures manual page checks failed"; exit 1; }
