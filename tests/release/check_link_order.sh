#!/usr/bin/env bash
# Whether src/link.order still names the functions of ours halvo-cua executes most:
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

order="$src/src/link.order"
python3 "$src/scripts/link_order.py" check "$cli" "$order" "${profiles[@]}" $ordered

# The check's own two directions, on the same profiles: the libraries'
# functions never decide it (an order without any of them still passes), the
# program's own code does (an order without our hottest function fails).
python3 "$src/scripts/link_order.py" without-library "$order" "$work/no-library.order"
python3 "$src/scripts/link_order.py" check "$cli" "$work/no-library.order" "${profiles[@]}" >"$work/no-library.check" || {
  echo "FAIL: an order without library functions did not pass:"
  cat "$work/no-library.check"
  exit 1
}
python3 "$src/scripts/link_order.py" without-hottest-own "$order" "$work/no-hottest.order" "${profiles[@]}" --program "$cli"
if python3 "$src/scripts/link_order.py" check "$cli" "$work/no-hottest.order" "${profiles[@]}" >"$work/no-hottest.check"; then
  echo "FAIL: an order without our hottest function passed:"
  cat "$work/no-hottest.check"
  exit 1
fi
echo "ok: an order without library functions passes, one without our hottest function fails"
