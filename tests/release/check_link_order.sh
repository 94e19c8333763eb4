#!/usr/bin/env bash
# Whether src/link.order still names the functions halvo-cua executes most:
# the usage answer, devices and a whole run against the local emulator over
# TLS, each under callgrind. With --ordered (the build applies the order),
# also whether the program is laid out in that order.
#
# Usage: check_link_order.sh [--ordered] PROGRAM EMULATOR SOURCE-DIR
set -euo pipefail
ordered=""
if [ "${1:-}" = "--ordered" ]; then
  ordered="--ordered"
  shift
fi
[ $# -eq 3 ] || { sed -n '2,7p' "$0" >&2; exit 2; }
cli="$(realpath "$1")"
emu_bin="$(realpath "$2")"
src="$(realpath "$3")"
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/install-deps installs it)" >&2; exit 1; }

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
. "$src/bench/emulator.sh"
start_emulator "$emu_bin" "$work"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP
export HOME="$work" HALVO_STATE_FILE="$work/Halvo/user_info_v4.json" SSL_CERT_FILE="$work/ca.pem"

profiles=()
profile() {
  local name="$1" expected="$2"
  shift 2
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no --dump-line=no \
    --callgrind-out-file="$work/$name.callgrind" "$@" >"$work/$name.out" 2>"$work/$name.log" || true
  grep -q -- "$expected" "$work/$name.out" || {
    echo "$name did not answer as expected:" >&2
    cat "$work/$name.out" "$work/$name.log" >&2
    exit 1
  }
  profiles+=("$work/$name.callgrind")
}
profile usage '"error": "usage: ' "$cli"
profile devices '"ok": true' "$cli" devices
profile run '"status": "completed"' "$cli" run --goal "open the calculator and add 2 and 2"

python3 "$src/scripts/link_order.py" check "$cli" "$src/src/link.order" "${profiles[@]}" $ordered
