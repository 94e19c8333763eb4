#!/usr/bin/env bash
# Builds the Debian package with CPack and tries it as a user would have it:
# its control fields, that it holds the programs, the manual pages and the
# completions where they belong, that its dependencies cover every shared
# library the programs load; then unpacks it into a scratch root and runs
# the installed programs: halvo-cua with no arguments, and `devices` against
# the installed emulator.
# Usage: check_package.sh BUILD_DIR VERSION SOURCE_DIR
set -uo pipefail
build="$(realpath "$1")" version="$2" src="$(realpath "$3")"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

scratch="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT

if ! log="$(cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" 2>&1)"; then
  echo "$log"
  fail "cpack could not build the package"
  exit 1
fi
debs=("$scratch"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "$log"; fail "cpack made no single .deb: ${debs[*]}"; exit 1; }
deb="${debs[0]}"
pass "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

field() { dpkg-deb -f "$deb" "$1"; }
arch="$(dpkg --print-architecture)"
expect_field() {
  local got
  got="$(field "$1")"
  if [ "$got" = "$2" ]; then pass "$1: $got"; else fail "$1 is '$got', want '$2'"; fi
}
expect_field Package halvo-cua
expect_field Version "$version-1"
expect_field Architecture "$arch"
expect_field Section net
for f in Maintainer Description; do
  if [ -n "$(field "$f")" ]; then pass "$f: $(field "$f" | head -n 1)"; else fail "no $f"; fi
done
depends="$(field Depends)"
pass "Depends: $depends"
# The package names in Depends, alternatives included, without versions.
depends_on="$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (:].*//' | grep -v '^$')"

contents="$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed -e 's|^\./|/|')"
want=(
  /usr/bin/halvo-cua
  /usr/bin/halvo-cua-emulator
  /usr/bin/halvo-cua-mcp
  /usr/share/man/man1/halvo-cua.1
  /usr/share/man/man1/halvo-cua-mcp.1
  /usr/share/man/man1/halvo-cua-emulator.1
  /usr/share/bash-completion/completions/halvo-cua
  /usr/share/zsh/site-functions/_halvo-cua
  /usr/share/fish/vendor_completions.d/halvo-cua.fish
  /usr/share/bash-completion/completions/halvo-cua-mcp
  /usr/share/zsh/site-functions/_halvo-cua-mcp
  /usr/share/fish/vendor_completions.d/halvo-cua-mcp.fish
  /usr/share/doc/halvo-cua/emulator.md
  /usr/share/doc/halvo-cua/agents.md
  /usr/share/doc/halvo-cua/configuration.md
  /usr/share/doc/halvo-cua/examples/nginx-halvo-cua-mcp.conf
  /usr/share/doc/halvo-cua/examples/halvo-cua-mcp@.service
)
# The manual page sends readers to the output's JSON Schemas.
for schema in "$src"/docs/schema/*.json; do
  [ -f "$schema" ] && want+=("/usr/share/halvo-cua/schema/$(basename "$schema")")
done
for path in "${want[@]}"; do
  if grep -qxF "$path" <<<"$contents"; then pass "holds $path"; else fail "does not hold $path"; fi
done

root="$scratch/root"
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x failed"; exit 1; }

# Each shared library a program loads belongs to a package the package
# depends on (or to one that those need: the C library's loader).
for program in "$root"/usr/bin/*; do
  for soname in $(readelf -dW "$program" | sed -n -e 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path="$(ldd "$program" | awk -v so="$soname" '$1 == so { print $3 } $1 ~ "/" so "$" { print $1 }' | head -n 1)"
    owner=""
    for candidate in "$path" "/usr$path" "${path#/usr}"; do
      owner="$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1)" && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
      fail "$(basename "$program"): no package owns $soname ($path)"
    elif grep -qxF "$owner" <<<"$depends_on"; then
      pass "$(basename "$program"): $soname from $owner, a dependency"
    else
      fail "$(basename "$program"): $soname comes from $owner, which Depends does not name"
    fi
  done
done

cli="$root/usr/bin/halvo-cua"
out="$("$cli")"
status=$?
usage=$'{\n  "error": "usage: halvo-cua <status|devices|run|watch|stop>",\n  "ok": false\n}'
if [ "$status" = 1 ] && [ "$out" = "$usage" ]; then
  pass "the installed halvo-cua answers its usage and exits 1"
else
  fail "the installed halvo-cua with no arguments: exit $status, output: $out"
fi

mkdir -p "$scratch/Halvo"
"$root/usr/bin/halvo-cua-emulator" --tls --port 0 --ca-file "$scratch/ca.pem" \
  --write-state "$scratch/Halvo/user_info_v4.json" --address-file "$scratch/address" >/dev/null &
emu=$!
for _ in $(seq 1 200); do [ -s "$scratch/address" ] && break; sleep 0.05; done
out="$(env -i HOME="$scratch" PATH=/usr/bin:/bin SSL_CERT_FILE="$scratch/ca.pem" \
  HALVO_STATE_FILE="$scratch/Halvo/user_info_v4.json" "$cli" devices)"
status=$?
if [ "$status" = 0 ] && grep -q '"ok": true' <<<"$out" && grep -q '"deviceId": "emulator-device-1"' <<<"$out"; then
  pass "the installed halvo-cua lists the installed emulator's device"
else
  fail "devices against the installed emulator: exit $status, output: $out"
fi

# The installed MCP server lists the installed emulator's device through a
# whole session. Its input stays open until the answer is there: the end of
# the input cancels the calls still running.
mcp_out="$scratch/mcp.out"
: >"$mcp_out"
{
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"pkg","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_devices","arguments":{}}}'
  for _ in $(seq 1 200); do grep -q '"id":2' "$mcp_out" && break; sleep 0.05; done
} | env -i HOME="$scratch" PATH=/usr/bin:/bin SSL_CERT_FILE="$scratch/ca.pem" \
  HALVO_STATE_FILE="$scratch/Halvo/user_info_v4.json" "$root/usr/bin/halvo-cua-mcp" >"$mcp_out"
status=$?
out="$(cat "$mcp_out")"
if [ "$status" = 0 ] && grep -q '"id":2,"result":{.*"deviceId":"emulator-device-1"' <<<"$out"; then
  pass "the installed halvo-cua-mcp lists the installed emulator's device"
else
  fail "list_devices through the installed halvo-cua-mcp: exit $status, output: $out"
fi

[ "$failures" -eq 0 ] || { echo "$failures package checks failed"; exit 1; }
