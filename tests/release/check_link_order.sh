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
. "$src/scripts/callgrind_profile.sh"
profile_environment "$work"

profile usage '"error": "usage: ' "$cli"
profile devices '"ok": true' "$cli" devices
profile run '"status": "completed"' "$cli" run --goal "open the calculator and add 2 and 2"

python3 "$src/scripts/link_order.py" check "$cli" "$src/src/link.order" "${profiles[@]}" $ordered
