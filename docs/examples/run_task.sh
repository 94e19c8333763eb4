#!/usr/bin/env bash
# Run a goal with halvo-cua on the account's first online device and report
# how it ended; stop the task if the run runs out of time.
# Usage: run_task.sh GOAL [TIMEOUT]     (TIMEOUT like 90s or 10m; default 10m)
set -euo pipefail
goal=$1
timeout=${2:-10m}

# Every command prints one JSON document, also when it fails (exit status 1).
if ! devices=$(halvo-cua devices); then
  echo "devices failed: $(jq -r .error <<<"$devices")"
  exit 1
fi
device=$(jq -r '[.devices[]? | select(.isOnline)][0].deviceId // empty' <<<"$devices")
if [ -z "$device" ]; then
  echo "no online device"
  exit 1
fi
echo "device: $device"

result=$(halvo-cua run --goal "$goal" --device-id "$device" --timeout "$timeout") || true
if [ "$(jq -r .ok <<<"$result")" = true ]; then
  echo "done: $(jq -r .status <<<"$result")"
elif [ "$(jq -r '.timedOut // false' <<<"$result")" = true ]; then
  # Out of time is not a failure of the task: it may still be running.
  history=$(jq -r .historyId <<<"$result")
  echo "timed out at status $(jq -r '.status // "unknown"' <<<"$result"), history $history"
  # With --stream, one JSON object per line; the last one carries the result.
  halvo-cua stop --history-id "$history" --stream |
    jq -r 'select(.type == "result").result | "stop: \(.status // .error)"'
  exit 1
else
  echo "failed: $(jq -r .error <<<"$result")"
  exit 1
fi
