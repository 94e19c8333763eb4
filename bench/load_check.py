#!/usr/bin/env python3
"""Fifty `halvo-cua run` processes at once against one emulator over TLS.

Every run must end with exit status 0, one result whose "ok" is true and
whose task is its own, and nothing on stderr. Prints the wall time, each
run's peak memory (max RSS from wait4) as median and maximum, and the
emulator's view from its log: connections opened, the most open at once,
requests per endpoint, and task-channel connections.

Usage: bench/load_check.py [build dir] [processes] [mode]
       (default build/release, 50, ultra)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    mode = sys.argv[3] if len(sys.argv) > 3 else "ultra"
    cli = os.path.join(build, "src", "halvo-cua")
    emulator = os.path.join(build, "emulator", "halvo-cua-emulator")
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "Halvo"))
        log = os.path.join(work, "log.jsonl")
        emu = subprocess.Popen([emulator, "--tls", "--ca-file", os.path.join(work, "ca.pem"), "--log", log,
                                "--write-state", os.path.join(work, "Halvo", "user_info_v4.json")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        json.loads(emu.stdout.readline())
        env = dict(os.environ, HOME=work, SSL_CERT_FILE=os.path.join(work, "ca.pem"),
                   HALVO_STATE_FILE=os.path.join(work, "Halvo", "user_info_v4.json"))
        for proxy in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(proxy, None)
        try:
            start = time.monotonic()
            procs = []
            for i in range(count):
                out = open(os.path.join(work, f"out{i}"), "w+b")
                err = open(os.path.join(work, f"err{i}"), "w+b")
                p = subprocess.Popen([cli, "run", "--goal", f"task number {i}", "--mode", mode],
                                     env=env, stdout=out, stderr=err)
                procs.append((p, out, err, i))
            rss, failures, tasks = [], [], set()
            for p, out, err, i in procs:
                _, status, usage = os.wait4(p.pid, 0)
                rss.append(usage.ru_maxrss)  # KiB on Linux
                out.seek(0)
                err.seek(0)
                text, errtext = out.read().decode(), err.read().decode()
                code = os.waitstatus_to_exitcode(status)
                try:
                    result = json.loads(text)
                except ValueError:
                    result = {}
                if code != 0 or errtext or not result.get("ok") or result.get("goal") != f"task number {i}":
                    failures.append((i, code, text, errtext))
                tasks.add(result.get("taskId"))
            wall = time.monotonic() - start
        finally:
            emu.terminate()
            emu.wait()
        events = [json.loads(line) for line in open(log)]

    opened = closed = most = ws = 0
    endpoints = Counter()
    for e in events:
        if e["event"] == "tcp_open":
            opened += 1
            most = max(most, opened - closed)
        elif e["event"] == "tcp_close":
            closed += 1
        elif e["event"] == "ws_open":
            ws += 1
        elif e["event"] == "http_response" and e.get("endpoint"):
            endpoints[e["endpoint"]] += 1
    print(f"{count} runs (mode {mode}) at once: {count - len(failures)} ok, {len(failures)} failed, "
          f"{len(tasks - {None})} distinct tasks, {wall:.2f} s wall")
    print(f"peak memory per run: median {statistics.median(rss) / 1024:.1f} MiB, max {max(rss) / 1024:.1f} MiB")
    print(f"emulator: {opened} connections ({most} open at most at once), {ws} task-channel connections, "
          f"requests: {dict(sorted(endpoints.items()))}")
    for i, code, text, errtext in failures[:5]:
        print(f"run {i}: exit {code}, stdout {text!r}, stderr {errtext!r}")
    sys.exit(1 if failures or len(tasks - {None}) != count else 0)


if __name__ == "__main__":
    main()
