#!/usr/bin/env bash
# Start-up cost of builds of halvo-cua side by side, typically the hardened
# release build (position-independent, packed relocations) and one configured
# with -DHALVO_HARDEN=OFF (the former non-PIE release build), on
#   1. the command-line error path: halvo-cua with no arguments;
#   2. `devices` against the local emulator over TLS.
# First hyperfine (each program's runs in a row), then the programs started
# in turn, round after round, from one small Python loop, so that load from
# elsewhere on a shared machine falls on all of them alike: median wall time,
# median CPU time (user + system, from wait4) and minor page faults.
# Usage: bench/startup_pie.sh PROGRAM PROGRAM...
#   EMULATOR=...   default build/release/emulator/halvo-cua-emulator
#   RUNS=N         runs per program and command (default 500)
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
programs=()
for p in "$@"; do programs+=("$(realpath "$p")"); done
emu_bin="$(realpath "${EMULATOR:-$(dirname "$0")/../build/release/emulator/halvo-cua-emulator}")"
runs="${RUNS:-500}"
for p in "${programs[@]}" "$emu_bin"; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 1; }; done

. "$(dirname "$0")/emulator.sh"
work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
start_emulator "$emu_bin" "$work"
export HALVO_STATE_FILE="$work/Halvo/user_info_v4.json" SSL_CERT_FILE="$work/ca.pem"

# The no-argument path exits 1 by design.
hyperfine -N -i --warmup 50 --runs "$runs" "${programs[@]}"
devices=()
for p in "${programs[@]}"; do devices+=("$p devices"); done
hyperfine -N --warmup 20 --runs "$((runs / 2))" "${devices[@]}"

interleaved() {
  python3 - "$@" <<'EOF'
import os, statistics, sys, time
runs, args, programs = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
out = os.open(os.devnull, os.O_WRONLY)
seen = {p: ([], [], []) for p in programs}
for _ in range(runs):
    for p in programs:
        start = time.perf_counter()
        pid = os.posix_spawn(p, [p] + args, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
        _, _, usage = os.wait4(pid, 0)
        wall, cpu, faults = seen[p]
        wall.append((time.perf_counter() - start) * 1e3)
        cpu.append((usage.ru_utime + usage.ru_stime) * 1e3)
        faults.append(usage.ru_minflt)
for p in programs:
    wall, cpu, faults = seen[p]
    print(f"{p} {' '.join(args)}: wall {statistics.median(wall):.2f} ms, "
          f"CPU {statistics.median(cpu):.2f} ms, {statistics.median(faults):.0f} page faults (medians)")
EOF
}
echo "Interleaved, $runs rounds:"
interleaved "$runs" "" "${programs[@]}"
interleaved "$((runs / 2))" "devices" "${programs[@]}"
