#!/usr/bin/env bash
# The client's CPU time per history read during a watch, and whether all the
# reads of a watch share one connection. bench/watch_poll.cpp calls the
# library's Service::Watch over TLS against the emulator, counts the reads in
# the emulator's log, and subtracts a one-read watch from a long one, so that
# what is left is the cost of a read alone (request, TLS records, the streamed
# decoding of the answer, the status check, the wake-up after the pause).
# Every task starts, gets its plan confirmed and ends by itself in the
# scenario, so its history holds the plan like a run's.
#
# Two poll intervals:
#   1 ms  hundreds of reads per watch, one after another: a read with warm
#         caches, the program's own work;
#   3 s   the program's interval, about ten reads per watch (30 s a round):
#         a read as the program pays it, after a pause in which the machine's
#         other work may have taken the caches.
#
# At 3 s, the floor next to it, on the same emulator and over the same
# minutes: bench/bare_client.c polling the history of a task created the same
# way, as many times as a long watch reads it, on one kept-alive connection
# 3 s apart; its CPU time per extra read is computed the same way (a long
# series minus a one-read one). Both also time each read after a pause on
# its own (the program's from the end of one pause to the start of the
# next), and the goal compares the medians of those single reads.
#
# Usage: bench/watch_poll.sh [build folder] [rounds at 1 ms] [rounds at 3 s]
#                            [rounds of the bare client at 3 s]
# (default: build/bench, configured here as a static Release build with the
# benchmarks; 5, 3 and as many as at 3 s; 0 rounds skips an interval)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
fast_rounds="${2:-5}"
slow_rounds="${3:-3}"
bare_rounds="${4:-$slow_rounds}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_STATIC_DEPS=ON -DHALVO_BUILD_BENCH=ON \
  -DHALVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target watch_poll bare_client halvo-cua-emulator >/dev/null

work="$(mktemp -d)"
emu=""
trap '[ -n "$emu" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# Nothing from the calling environment: no proxy, no other trusted certificates.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP

# bare_floor API POLL_MS ROUNDS READS: the bare client's rounds, each on the
# history of a task created just before, READS reads in its long series.
bare_floor() {
  local api="$1" poll="$2" rounds="$3" reads="$4"
  printf 'Authorization: Bearer emulator-token\n' >"$work/auth"
  local -a per_read=()
  : >"$work/bare-reads"
  for _ in $(seq 1 "$rounds"); do
    local id
    id="$(curl -sS --fail --cacert "$work/$poll/ca.pem" -H @"$work/auth" -H 'Content-Type: application/json' \
      --data '{"command":"open the calculator","device_id":"emulator-device-1","enable_plan":true,"mode":"ultra","source":"web"}' \
      "$api/api/v1/tasks/meta" | sed -n 's/.*"chat_history_id":"\([^"]*\)".*/\1/p')"
    [ -n "$id" ] || { echo "bare floor: creating a task failed" >&2; return 1; }
    SSL_CERT_FILE="$work/$poll/ca.pem" BARE_CLIENT_TOKEN=emulator-token \
      "$dir/bench/bare_client" poll "$api/api/v1/history/$id" "$poll" "$reads" >"$work/bare"
    per_read+=("$(awk '/per extra read/ {print $(NF-1)}' "$work/bare")")
    awk '/of a read after the pause/ {print $(NF-1)}' "$work/bare" >>"$work/bare-reads"
  done
  printf '%s\n' "${per_read[@]}" | sort -g | awk -v p="$poll" -v r="$reads" -v n="$rounds" '
    {v[NR] = $1}
    END {printf "bare TLS GET, poll interval %d ms, %d reads per series, rounds %d; medians of the rounds\n", p, r, n
         printf "bare TLS GET CPU per extra read (long - short) %.4f ms (min %.4f, max %.4f)\n", v[int((NR + 1) / 2)], v[1], v[NR]}'
  sort -g "$work/bare-reads" | awk '{v[NR] = $1}
    END {printf "bare TLS GET CPU of a read after the pause %.4f ms (median of %d reads; quartiles %.4f, %.4f)\n",
                v[int((NR + 1) / 2)], NR, v[int(NR / 4) + 1], v[int(NR * 3 / 4) + 1]}'
}

# measure STEP_MS POLL_MS ROUNDS [BARE_ROUNDS]: a task takes three steps
# (planning, confirming, running) from its creation to its end.
measure() {
  local run="$work/$2"
  mkdir -p "$run/Halvo"
  echo "{\"task\":{\"step_ms\":$1,\"auto_start_ms\":0,\"auto_confirm_ms\":0}}" >"$run/scenario.json"
  "$dir/emulator/halvo-cua-emulator" --tls --ca-file "$run/ca.pem" --scenario "$run/scenario.json" \
    --write-state "$run/Halvo/user_info_v4.json" --log "$run/log.jsonl" --address-file "$run/address" >/dev/null &
  emu=$!
  for _ in $(seq 1 100); do [ -s "$run/address" ] && break; sleep 0.05; done
  local api
  api="$(sed -e 's/.*"api":"\([^"]*\)".*/\1/' "$run/address")"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  # The bare client's rounds run beside the program's, over the same minutes
  # (its reads half an interval off the program's), so that both meet the
  # same machine: on a shared virtual machine the cost of a cold read drifts
  # by half from one minute to the next.
  local bare=""
  if [ "${4:-0}" -gt 0 ]; then
    # A long watch reads at the start and once per interval until the task's
    # three steps are over.
    local reads=$((3 * $1 / $2 + 1))
    (sleep "$(awk -v p="$2" 'BEGIN {print p / 2000}')" && bare_floor "$api" "$2" "$4" "$reads" >"$run/bare") &
    bare=$!
  fi
  HALVO_STATE_FILE="$run/Halvo/user_info_v4.json" SSL_CERT_FILE="$run/ca.pem" \
    "$dir/bench/watch_poll" "$api" emulator-token "$run/log.jsonl" "$2" "$3" | tee "$run/report"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "$bare" ]; then
    wait "$bare"
    echo
    cat "$run/bare"
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    # The goal compares the medians of single reads after a pause: a round's
    # difference of two watches carries any disturbance of its eleven reads,
    # a median of some sixty reads does not.
    local ours floor
    ours="$(sed -n 's/^client CPU of a read after the pause *\([0-9.]*\) ms.*/\1/p' "$run/report")"
    floor="$(sed -n 's/^bare TLS GET CPU of a read after the pause \([0-9.]*\) ms.*/\1/p' "$run/bare")"
    awk -v o="$ours" -v f="$floor" -v p="$2" 'BEGIN {
      r = o / f
      printf "goal: CPU of a history read after a %d ms pause at most 2x the bare TLS GET'"'"'s: %s (ratio %.2f)\n", p, r <= 2 ? "met" : "NOT met", r}'
  fi
  kill "$emu"
  wait "$emu" || true
  emu=""
}

if [ "$fast_rounds" -gt 0 ]; then measure 300 1 "$fast_rounds"; fi
if [ "$slow_rounds" -gt 0 ]; then
  [ "$fast_rounds" -gt 0 ] && echo
  measure 10000 3000 "$slow_rounds" "$bare_rounds"
fi
