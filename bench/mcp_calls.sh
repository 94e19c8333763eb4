#!/usr/bin/env bash
# Runs bench/mcp_calls.py on its own: builds the programs, starts the local
# emulator over TLS, and gives the benchmark the system's CA bundle with the
# emulator's CA appended as SSL_CERT_FILE (as scripts/bench does), so that
# every process and every call of the server loads the whole bundle, as on a
# machine whose trusted CAs come from one file.
#
# Usage: bench/mcp_calls.sh [build folder] [rounds]
# (default: build/bench, configured here as a static Release build; 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
rounds="${2:-5}"
system_bundle=/etc/ssl/certs/ca-certificates.crt
[ -s "$system_bundle" ] || { echo "needs the system's CA bundle $system_bundle (ca-certificates)" >&2; exit 1; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_STATIC_DEPS=ON -DHALVO_BUILD_BENCH=ON \
  -DHALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target halvo-cua halvo-cua-mcp halvo-cua-emulator >/dev/null

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# Nothing from the calling environment: no proxy, no other trusted certificates.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP
. bench/emulator.sh
start_emulator "$dir/emulator/halvo-cua-emulator" "$work"
export HOME="$work" HALVO_STATE_FILE="$work/Halvo/user_info_v4.json"
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
SSL_CERT_FILE="$work/bundle.pem" python3 bench/mcp_calls.py "$dir" "$rounds"
