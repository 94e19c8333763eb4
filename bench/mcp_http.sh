#!/usr/bin/env bash
# Runs bench/mcp_http.py on its own: builds the release server and the
# emulator, installs the TypeScript reference server's packages
# (bench/mcp_ts_server, npm ci from its lock file), starts the local emulator
# over TLS, and gives the benchmark the emulator's CA as SSL_CERT_FILE.
#
# Usage: bench/mcp_http.sh [build folder] [seconds of each wrk run]
# (default: build/bench, configured here as a static Release build; 10 s)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
seconds="${2:-10}"
for tool in wrk node npm; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps)" >&2; exit 1; }
done
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "needs nginx (scripts/install-deps)" >&2; exit 1; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_STATIC_DEPS=ON -DHALVO_BUILD_BENCH=ON \
  -DHALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target halvo-cua-mcp halvo-cua-emulator >/dev/null
(cd bench/mcp_ts_server && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null)

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# Nothing from the calling environment: no proxy, no other trusted certificates.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP
. bench/emulator.sh
start_emulator "$dir/emulator/halvo-cua-emulator" "$work" --log "$work/emulator.log"
export HOME="$work" HALVO_STATE_FILE="$work/Halvo/user_info_v4.json"
EMULATOR_LOG="$work/emulator.log" SSL_CERT_FILE="$work/ca.pem" python3 bench/mcp_http.py "$dir" bench/mcp_ts_server "$work" "$seconds"
