#!/usr/bin/env python3
"""Delay from the emulator sending a status message to its progress line.

`halvo-cua run --stream` against the local emulator over TLS (default
scenario: planned, confirmed, running, completed; a run takes about 3 s, the
pause before the second history read). For every progress line that answers a
message from the service, the delay runs from the moment the emulator sent
that message to the moment the line could be read from the program's standard
output:

  ws_status       a TASK_STATUS_UPDATE frame on the task channel
  plan_update     the TASK_PLAN_UPDATE frame
  history_status  the history answer whose status the line reports

Both ends read the same clock. The emulator logs each frame and each answer
just before it writes it (`t_ms`, milliseconds since its start on the steady
clock) and gives its start on that clock in the `listening` line
(`mono_start_ns`); on Linux that is CLOCK_MONOTONIC, which is also Python's
time.monotonic_ns(). This script reads the program's output without buffering
and stamps each line when the read that completed it returns. So the delay
also holds the emulator's own log write and TLS encryption and this script's
wake-up: it is an upper bound of the program's share.

The goal, a median of at most 1 ms, is over the status lines (ws_status and
history_status); plan_update lines are shown beside them.

Usage: bench/stream_latency.py [build folder] [runs]
       (default build/bench, configured here as a static Release build; 10 runs)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_MS = 1.0


def build(root, folder):
    subprocess.run(["cmake", "-S", root, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DHALVO_STATIC_DEPS=ON", "-DHALVO_BUILD_BENCH=ON", "-DHALVO_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", "2", "--target", "halvo-cua", "halvo-cua-emulator"],
                   check=True, stdout=subprocess.DEVNULL)


def stream_lines(argv, env):
    """Runs the program; returns [(monotonic ns when readable, parsed line)]."""
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    fd = p.stdout.fileno()
    lines, pending = [], b""
    while True:
        chunk = os.read(fd, 65536)
        now = time.monotonic_ns()
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.strip():
                lines.append((now, json.loads(line)))
    p.stdout.close()
    p.wait()
    return lines


def read_log(path, start_ns):
    """The emulator's log events, each with `mono_ns` on the shared clock."""
    events = []
    with open(path) as f:
        for raw in f:
            e = json.loads(raw)
            e["mono_ns"] = start_ns + round(e["t_ms"] * 1e6)
            events.append(e)
    return events


def sent_frames(events):
    """(mono ns, type, payload) of every frame the emulator sent."""
    out = []
    for e in events:
        if e["event"] != "ws_send":
            continue
        try:
            msg = json.loads(e["text"])
        except ValueError:
            continue
        if isinstance(msg, dict):
            out.append((e["mono_ns"], msg.get("type"), msg.get("payload") or {}))
    return out


def latest_before(candidates, t):
    """The latest send time not after t, or None."""
    best = None
    for c in candidates:
        if c <= t and (best is None or c > best):
            best = c
    return best


def match(lines, events, since_ns):
    """{kind: [delay ms]} for the progress lines of one run."""
    frames = [f for f in sent_frames(events) if f[0] >= since_ns]
    history = [e["mono_ns"] for e in events
               if e["event"] == "http_response" and e.get("endpoint") == "history" and e["mono_ns"] >= since_ns]
    delays = {"ws_status": [], "plan_update": [], "history_status": []}
    for t, line in lines:
        kind = line.get("type")
        task = line.get("taskId")
        if kind == "ws_status":
            sent = [f[0] for f in frames if f[1] == "TASK_STATUS_UPDATE" and f[2].get("task_id") == task and
                    f[2].get("status") == line.get("status")]
        elif kind == "plan_update":
            sent = [f[0] for f in frames if f[1] == "TASK_PLAN_UPDATE" and f[2].get("task_id") == task]
        elif kind == "history_status":
            sent = history
        else:
            continue
        at = latest_before(sent, t)
        if at is None:
            sys.exit("no message sent before the line %s" % json.dumps(line))
        delays[kind].append((t - at) / 1e6)
    return delays


def summary(values):
    if not values:
        return "%5d" % 0
    v = sorted(values)
    return "%5d %10.3f %10.3f %10.3f %10.3f" % (len(v), statistics.median(v), v[0], v[int(0.9 * (len(v) - 1))], v[-1])


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    build(root, folder)
    cli = os.path.join(folder, "src", "halvo-cua")
    work = tempfile.mkdtemp(prefix="halvo-stream-")
    emu = None
    try:
        os.makedirs(os.path.join(work, "Halvo"))
        state = os.path.join(work, "Halvo", "user_info_v4.json")
        ca, log, address = (os.path.join(work, n) for n in ("ca.pem", "log.jsonl", "address"))
        emu = subprocess.Popen([os.path.join(folder, "emulator", "halvo-cua-emulator"), "--tls", "--ca-file", ca,
                                "--write-state", state, "--log", log, "--address-file", address],
                               stdout=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(address) and os.path.getsize(address) > 0:
                break
            time.sleep(0.05)
        else:
            sys.exit("the emulator did not start")
        start_ns = read_log(log, 0)[0]["mono_start_ns"]
        # Nothing from the calling environment: no proxy, no other trusted
        # certificates, no other service.
        env = {k: v for k, v in os.environ.items()
               if "proxy" not in k.lower() and k != "SSL_CERT_DIR" and not k.startswith("HALVO_")}
        env.update(SSL_CERT_FILE=ca, HALVO_STATE_FILE=state)
        delays = {"ws_status": [], "plan_update": [], "history_status": []}
        for _ in range(runs):
            since = time.monotonic_ns()
            lines = stream_lines([cli, "run", "--goal", "open the calculator and add 2 and 2", "--stream"], env)
            result = lines[-1][1] if lines else {}
            if result.get("type") != "result" or not result["result"].get("ok"):
                sys.exit("the run failed: %s" % json.dumps(result))
            for kind, values in match(lines, read_log(log, start_ns), since).items():
                delays[kind].extend(values)
    finally:
        if emu is not None:
            emu.terminate()
            emu.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("load: %s; %d runs" % (" ".join(open("/proc/loadavg").read().split()[:3]), runs))
    print("%-16s %5s %10s %10s %10s %10s" % ("line", "lines", "median ms", "min ms", "p90 ms", "max ms"))
    for kind in ("ws_status", "history_status", "plan_update"):
        print("%-16s %s" % (kind, summary(delays[kind])))
    status = delays["ws_status"] + delays["history_status"]
    print("%-16s %s" % ("status lines", summary(status)))
    met = bool(status) and statistics.median(status) <= GOAL_MS
    print("goal: median delay of the status lines at most %.0f ms: %s" % (GOAL_MS, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
