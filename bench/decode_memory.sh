#!/usr/bin/env bash
# Peak memory of decoding a 100 MB answer: one whose bulk is the string of a
# key no field reads (skipped unstored), and one whose bulk is a string in a
# history entry (kept, as the record holds it). Each is decoded as it streams
# in (64 KiB reads) and, for comparison, read whole and decoded by one call.
# Usage: bench/decode_memory.sh [build-dir]   (default build/release, configured
# with -DHALVO_BUILD_BENCH=ON; then: cmake --build build/release --target decode_memory)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/release}"
bin="$dir/bench/decode_memory"
[ -x "$bin" ] || { echo "build $bin first (-DHALVO_BUILD_BENCH=ON, target decode_memory)" >&2; exit 1; }
size=$((100 * 1000 * 1000))

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bulk() { head -c "$size" /dev/zero | tr '\0' x; }
{ printf '{"data":[{"code":"d1","is_online":true,"padding":"'; bulk; printf '"}]}'; } >"$work/devices.json"
{ printf '{"data":{"id":"h1","content":[{"status":"running","text":"'; bulk; printf '"}]}}'; } >"$work/history.json"

printf '%-8s %-9s %10s %8s\n' body read "peak MiB" "x body"
for kind in devices history; do
  body_bytes=$(stat -c %s "$work/$kind.json")
  for mode in stream whole; do
    arg=""
    [ "$mode" = whole ] && arg=whole
    kib=$(/usr/bin/time -f %M "$bin" "$kind" $arg <"$work/$kind.json" 2>&1 >/dev/null | tail -n 1)
    awk -v k="$kind" -v m="$mode" -v kib="$kib" -v b="$body_bytes" \
      'BEGIN { printf "%-8s %-9s %10.1f %8.2f\n", k, m, kib / 1024, kib * 1024 / b }'
  done
done
