#!/usr/bin/env bash
# Whole-process cost of `halvo-cua devices` against the local emulator over
# TLS, next to the curl command-line tool making the same request with the
# same CA, in one hyperfine run; then the peak memory of each.
# Usage: bench/devices_vs_curl.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/release}"
cli="$dir/src/halvo-cua"
emu_bin="$dir/emulator/halvo-cua-emulator"
[ -x "$cli" ] && [ -x "$emu_bin" ] || { echo "build $dir first (cmake --preset release)" >&2; exit 1; }

. bench/emulator.sh
work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
start_emulator "$emu_bin" "$work"

export HALVO_STATE_FILE="$work/Halvo/user_info_v4.json" SSL_CERT_FILE="$work/ca.pem"
curl_cmd="curl -sS --fail --cacert $work/ca.pem -H 'Accept: application/json' -H 'Authorization: Bearer emulator-token' $api/api/v1/devices"
hyperfine -N --warmup 20 --runs 300 "$cli devices" "$curl_cmd"

peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }
echo "peak RSS, KiB: halvo-cua devices $(peak "$cli" devices)," \
  "curl $(peak curl -sS --cacert "$work/ca.pem" -H 'Authorization: Bearer emulator-token' "$api/api/v1/devices")"
