#!/usr/bin/env python3
"""Time from SIGINT to exit of run, watch and stop in each phase that waits.

Against halvo-cua-emulator over TLS, each phase held open by its scenario:
run while its plan handshake waits for a message, run and watch between two
history polls, and stop while it waits for the service's acknowledgement.
SIGINT goes out 1.5 s after the start; the time runs until waitpid returns.
Each run's one result must say "context canceled", on exit status 1 with
nothing on stderr.

Usage: bench/interrupt_phases.py [build dir] [runs]
       (default build/release, 10 runs; the goal is at most 100 ms)
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SIGNAL_AFTER = 1.5

PHASES = [
    ("run, plan handshake", {"ws": {"script": [{"on": "plan_task", "actions": [{"delay_ms": 60000}]}]}},
     ["run", "--goal", "g"], "context canceled"),
    ("run, between polls", {"task": {"step_ms": 60000}}, ["run", "--goal", "g", "--mode", "quick"],
     "context canceled"),
    ("watch, between polls", {"task": {"step_ms": 60000, "auto_start_ms": 0}},
     ["watch", "--history-id", "history-1"], "context canceled"),
    ("stop, acknowledgement", {"task": {"step_ms": 60000, "auto_start_ms": 0},
                               "ws": {"ack_types": [], "script": [{"on": "stop_task", "actions": [{"delay_ms": 60000}]}]}},
     ["stop", "--history-id", "history-1"], "context canceled"),
]


def start_emulator(emulator, work, scenario):
    path = os.path.join(work, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    proc = subprocess.Popen([emulator, "--tls", "--ca-file", os.path.join(work, "ca.pem"), "--scenario", path,
                             "--write-state", os.path.join(work, "Halvo", "user_info_v4.json")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started = json.loads(proc.stdout.readline())
    return proc, started


def create_task(started, work):
    # The task that watch and stop work on, made over REST as another client would.
    subprocess.run(["curl", "-sS", "--cacert", os.path.join(work, "ca.pem"),
                    "-H", "Authorization: Bearer emulator-token", "-H", "Content-Type: application/json",
                    "--data", '{"command":"g","device_id":"emulator-device-1"}',
                    started["api"] + "/api/v1/tasks/meta"], check=True, capture_output=True)


def one_run(cli, env, args, want):
    proc = subprocess.Popen([cli] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(SIGNAL_AFTER)
    if proc.poll() is not None:
        raise SystemExit(f"{args[0]} ended before the signal: {proc.stdout.read()!r}")
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate()
    elapsed = time.monotonic() - sent
    result = json.loads(out)  # one indented document
    if err or proc.returncode != 1 or result.get("error") != want:
        raise SystemExit(f"unexpected outcome of {args}: exit {proc.returncode}, {out!r}, {err!r}")
    return elapsed * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    cli = os.path.join(build, "src", "halvo-cua")
    emulator = os.path.join(build, "emulator", "halvo-cua-emulator")
    print(f"{'phase':<28} {'median ms':>10} {'max ms':>8}   goal: at most 100 ms")
    for name, scenario, args, want in PHASES:
        times = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as work:
                os.makedirs(os.path.join(work, "Halvo"))
                emu, started = start_emulator(emulator, work, scenario)
                try:
                    if args[0] != "run":
                        create_task(started, work)
                    env = dict(os.environ, HOME=work, SSL_CERT_FILE=os.path.join(work, "ca.pem"),
                               HALVO_STATE_FILE=os.path.join(work, "Halvo", "user_info_v4.json"))
                    for proxy in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
                        env.pop(proxy, None)
                    times.append(one_run(cli, env, args, want))
                finally:
                    emu.terminate()
                    emu.wait()
        print(f"{name:<28} {statistics.median(times):>10.2f} {max(times):>8.2f}")


if __name__ == "__main__":
    main()
