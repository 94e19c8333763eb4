#!/usr/bin/env bash
# The client's own time in a plan handshake over TLS against the local
# emulator, whose task steps are set to take no time.
#
# Usage: bench/plan_handshake.sh [build folder] [runs]
# The build folder is configured with -DHALVO_BUILD_BENCH=ON (default:
# build/bench, a Release build made here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
runs="${2:-50}"
if [ ! -x "$dir/bench/plan_handshake" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_BENCH=ON -DHALVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target plan_handshake halvo-cua-emulator >/dev/null
fi
work="$(mktemp -d)"
trap 'kill "$emu" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
echo '{"task":{"step_ms":0}}' > "$work/scenario.json"
"$dir/emulator/halvo-cua-emulator" --tls --ca-file "$work/ca.pem" --scenario "$work/scenario.json" \
  --address-file "$work/address" > /dev/null &
emu=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
api="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$work/address")"
ws="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ws"])' "$work/address")"
SSL_CERT_FILE="$work/ca.pem" HTTPS_PROXY= https_proxy= "$dir/bench/plan_handshake" "$api" "$ws" emulator-token "$runs"
