#!/usr/bin/env bash
# halvo-cua's start-up against its floor, as the hardened release build:
#   1. `halvo-cua devices` over TLS against the local emulator, next to
#      bench/bare_client.c making the same GET (same TLS settings and checks,
#      same request headers) on OpenSSL and the C library alone;
#   2. the usage path (halvo-cua with no arguments, exit status 1 by design)
#      next to /bin/true.
# The two programs of a pair are started in turn, round after round, from one
# small Python loop (as in bench/startup_pie.sh), so that load from elsewhere
# on a shared machine falls on both alike: medians of wall time, CPU time
# (user + system, from wait4) and minor page faults per call. The goals are
# ratios of the wall medians.
#
# Usage: bench/startup_floor.sh [build folder] [rounds]
# (default: build/bench, configured here as a static Release build with the
# benchmarks; 300 rounds, the usage pair twice as many)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
rounds="${2:-300}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_STATIC_DEPS=ON -DHALVO_BUILD_BENCH=ON \
  -DHALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target halvo-cua halvo-cua-emulator bare_client >/dev/null
cli="$(realpath "$dir/src/halvo-cua")"
bare="$(realpath "$dir/bench/bare_client")"

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
. bench/emulator.sh
start_emulator "$dir/emulator/halvo-cua-emulator" "$work"
# Nothing from the calling environment: no proxy, no other trusted certificates.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP
export HALVO_STATE_FILE="$work/Halvo/user_info_v4.json" SSL_CERT_FILE="$work/ca.pem"
export BARE_CLIENT_TOKEN=emulator-token

# interleaved ROUNDS NAME EXIT-STATUS COMMAND... -- NAME EXIT-STATUS COMMAND...
# Each command's output goes to /dev/null; a run that exits otherwise than
# expected stops the benchmark.
interleaved() {
  python3 - "$@" <<'EOF'
import os, statistics, sys, time
rounds = int(sys.argv[1])
rest = sys.argv[2:]
cut = rest.index("--")
pair = [(rest[0], int(rest[1]), rest[2:cut]), (rest[cut + 1], int(rest[cut + 2]), rest[cut + 3:])]
out = os.open(os.devnull, os.O_WRONLY)
seen = {name: ([], [], []) for name, _, _ in pair}
for _ in range(rounds):
    for name, expect, argv in pair:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall, cpu, faults = seen[name]
        wall.append((time.perf_counter() - start) * 1e3)
        if os.waitstatus_to_exitcode(status) != expect:
            sys.exit(f"{name}: exit status {os.waitstatus_to_exitcode(status)}, expected {expect}")
        cpu.append((usage.ru_utime + usage.ru_stime) * 1e3)
        faults.append(usage.ru_minflt)
for name, _, _ in pair:
    wall, cpu, faults = seen[name]
    print(f"{name}: wall {statistics.median(wall):.2f} ms, CPU {statistics.median(cpu):.2f} ms, "
          f"{statistics.median(faults):.0f} page faults")
EOF
}

# goal NAME LIMIT FILE: the ratio of the two wall medians in FILE, and of
# the CPU medians for information.
goal() {
  awk -v name="$1" -v limit="$2" '
    { for (i = 1; i <= NF; ++i) { if ($i == "wall") w[NR] = $(i + 1); if ($i == "CPU") c[NR] = $(i + 1) } }
    END {
      r = w[1] / w[2]
      printf "goal: %s at most %sx: %s (ratio %.2f; CPU time ratio %.2f)\n", name, limit,
             r <= limit ? "met" : "NOT met", r, c[1] / c[2]
    }' "$3"
}

# Each command once, to see that it answers as it should before it is timed.
"$cli" devices | grep -q '"deviceId": "emulator-device-1"' || { echo "halvo-cua devices failed" >&2; exit 1; }
"$bare" get "$api/api/v1/devices" | grep -q '"emulator-device-1"' || { echo "bare_client failed" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "devices, $rounds rounds in turn; medians per call"
interleaved "$rounds" "halvo-cua devices" 0 "$cli" devices -- \
  "bare_client get" 0 "$bare" get "$api/api/v1/devices" | tee "$work/devices"
goal "devices wall time against the bare client" 1.15 "$work/devices"
echo "usage path, $((rounds * 2)) rounds in turn; medians per call"
interleaved "$((rounds * 2))" "halvo-cua (usage)" 1 "$cli" -- "/bin/true" 0 /bin/true | tee "$work/usage"
goal "usage path wall time against /bin/true" 2 "$work/usage"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
