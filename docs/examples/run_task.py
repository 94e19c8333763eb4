#!/usr/bin/env python3
"""Run a goal with halvo-cua, follow its progress, and stop the task if the
run runs out of time.

Usage: run_task.py GOAL [TIMEOUT]     (TIMEOUT like 90s or 10m; default 10m)
"""
import json
import subprocess
import sys


def follow(*args):
    """Runs a halvo-cua command with --stream, prints its progress as it
    happens and returns its result (the "result" of the last line)."""
    command = ["halvo-cua", *args, "--stream"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, encoding="utf-8") as proc:
        for line in proc.stdout:  # one JSON object per line, the moment it happens
            event = json.loads(line)
            if event["type"] == "result":  # always the last line
                return event["result"]
            if event["type"] == "task_created":
                print(f"task {event['taskId']} created, history {event['historyId']}")
            elif event["type"] == "history_status":
                print(f"status {event['status']}")
            elif event["type"] == "warning":
                print(f"warning: {event['message']}")
    raise RuntimeError(f"{command[1]} ended without a result line")


def main():
    goal = sys.argv[1]
    timeout = sys.argv[2] if len(sys.argv) > 2 else "10m"
    result = follow("run", "--goal", goal, "--timeout", timeout)
    if result["ok"]:
        print(f"done: {result['status']}")
        return 0
    if result.get("timedOut"):
        # Out of time is not a failure of the task: it may still be running.
        # Follow it further with watch, or stop it as here.
        print(f"timed out at status {result.get('status', 'unknown')}, stopping it")
        stop = follow("stop", "--history-id", result["historyId"], "--task-id", result["taskId"])
        print(f"stop: {stop['status'] if stop['ok'] else stop['error']}")
        return 1
    print(f"failed: {result['error']}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
