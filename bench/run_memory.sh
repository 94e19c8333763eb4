#!/usr/bin/env bash
# Peak memory (max RSS, from /usr/bin/time) of one full `halvo-cua run` in the
# default mode (ultra: auth check, device list, task creation, plan handshake
# on the task channel, history polls) over TLS against the local emulator,
# next to `halvo-cua devices` and to the curl command-line tool making one GET
# of the device list with the same CA and token. A run takes about 3 s: the
# history is read again 3 s after the first read. Medians of several runs;
# then, from one more run, how its memory divides between file-backed pages
# (the program's code and data, the C library) and anonymous ones (heap,
# stacks), read from /proc while it waits between two history reads, and the
# size of the program's code: the file-backed pages are most of the peak.
#
# Usage: bench/run_memory.sh [build folder] [runs]
# (default: build/bench, configured here as a static Release build; 7 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
runs="${2:-7}"
run_goal_kib=7680      # 7.5 MiB
devices_goal_kib=7168  # 7 MiB
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_STATIC_DEPS=ON -DHALVO_BUILD_BENCH=ON \
  -DHALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target halvo-cua halvo-cua-emulator >/dev/null
cli="$dir/src/halvo-cua"

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
. bench/emulator.sh
start_emulator "$dir/emulator/halvo-cua-emulator" "$work"
export HALVO_STATE_FILE="$work/Halvo/user_info_v4.json" SSL_CERT_FILE="$work/ca.pem"
# Nothing from the calling environment: no proxy, no other trusted certificates.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP

# Peak RSS in KiB of one command; its standard output goes to $work/out.
peak() { /usr/bin/time -f '%M' -o "$work/peak" "$@" >"$work/out" 2>/dev/null || true; cat "$work/peak"; }
run_cmd=("$cli" run --goal "open the calculator and add 2 and 2")
devices_cmd=("$cli" devices)
curl_cmd=(curl -sS --fail --cacert "$work/ca.pem" -H "Accept: application/json"
  -H "Authorization: Bearer emulator-token" "$api/api/v1/devices")

declare -a run_kib devices_kib curl_kib
for _ in $(seq 1 "$runs"); do
  run_kib+=("$(peak "${run_cmd[@]}")")
  grep -q '"ok": true' "$work/out" || { echo "the run failed:" >&2; cat "$work/out" >&2; exit 1; }
  devices_kib+=("$(peak "${devices_cmd[@]}")")
  grep -q '"deviceId": "emulator-device-1"' "$work/out" || { echo "devices failed:" >&2; cat "$work/out" >&2; exit 1; }
  curl_kib+=("$(peak "${curl_cmd[@]}")")
  grep -q '"emulator-device-1"' "$work/out" || { echo "curl failed:" >&2; cat "$work/out" >&2; exit 1; }
done

# One more run, sampled during its pause between two history reads.
"${run_cmd[@]}" >/dev/null &
pid=$!
sleep 1.5
split="$(awk '/^(VmRSS|RssAnon|RssFile):/ {printf "%s %s ", $1, $2}' "/proc/$pid/status" 2>/dev/null || true)"
wait "$pid" || true

stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%d %d %d\n", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
row() {
  read -r med lo hi < <(stats "${@:2}")
  awk -v n="$1" -v m="$med" -v l="$lo" -v h="$hi" 'BEGIN {printf "%-34s %8d %8.2f %8d %8d\n", n, m, m / 1024, l, h}'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each; peak RSS"
printf '%-34s %8s %8s %8s %8s\n' "" "KiB" "MiB" "min KiB" "max KiB"
row "halvo-cua run (ultra, TLS)" "${run_kib[@]}"
row "halvo-cua devices" "${devices_kib[@]}"
row "curl GET /api/v1/devices" "${curl_kib[@]}"
[ -n "$split" ] && echo "one run during its pause between history reads (KiB): $split"
if command -v size >/dev/null; then
  echo "halvo-cua's code (.text): $(size -A "$cli" | awk '$1 == ".text" {printf "%d KiB", $2 / 1024}')"
fi
# goal WHAT LIMIT-KIB LIMIT-TEXT KIB...: the median against its limit.
goal() {
  local med verdict
  read -r med _ < <(stats "${@:4}")
  if [ "$med" -le "$2" ]; then verdict="met"; else verdict="NOT met"; fi
  echo "goal: $1 at most $3 ($2 KiB): $verdict (median $med KiB)"
}
goal run "$run_goal_kib" "7.5 MiB" "${run_kib[@]}"
goal devices "$devices_goal_kib" "7 MiB" "${devices_kib[@]}"
