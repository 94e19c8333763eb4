#!/usr/bin/env python3
"""halvo-cua-mcp against its references, measured side by side in one run:

- CPU (user + system) of one whole run_task through the server (start,
  initialize, the call, end of input) against the same run through
  `halvo-cua run`, both over TLS against the local emulator;
- the time from writing a tools/list request to reading its answer, against a
  ping's round trip on the same pipe;
- the server's resident memory once initialized and idle (after a tools/list),
  against the peak memory of that `halvo-cua run`;
- the time from SIGTERM, or from the end of its input, to the server's exit
  while three runs wait on their tasks (goal: 100 ms).

Usage: bench/mcp_server.py BUILD_DIR [RUNS]   (RUNS whole runs of each, default 7)
Needs HALVO_STATE_FILE and SSL_CERT_FILE pointing at a running emulator
(scripts/bench sets them).
"""

import json
import os
import signal
import select
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = "open the calculator and add 2 and 2"
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}


class Server:
    def __init__(self, program):
        self.p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""

    def send(self, msg):
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()

    def answer(self, msg_id, timeout=120):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                reply = json.loads(line)
                if reply.get("id") == msg_id:
                    return reply
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise SystemExit(f"no answer to {msg_id}")
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise SystemExit(f"the server ended before answering {msg_id}")
            self.buf += chunk

    def request(self, msg):
        self.send(msg)
        return self.answer(msg["id"])

    def initialize(self):
        self.request(INIT)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def finish(self):
        """Ends the input; returns (exit status, CPU seconds, peak RSS KiB) of the server."""
        self.p.stdin.close()
        _, status, usage = os.wait4(self.p.pid, 0)
        self.p.returncode = status
        return status, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def cli_run(cli):
    """CPU seconds of one `halvo-cua run` (CPU times start at zero in a child)."""
    p = subprocess.Popen([cli, "run", "--goal", GOAL], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    if status != 0 or b'"ok": true' not in out:
        raise SystemExit(f"halvo-cua run failed: {out!r}")
    return usage.ru_utime + usage.ru_stime


def cli_peak_kib(cli, scratch):
    """Peak RSS of one `halvo-cua run`, from /usr/bin/time: the peak of a child
    that Python forks would count Python's own pages."""
    report = os.path.join(scratch, "time")
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, cli, "run", "--goal", GOAL],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.returncode != 0 or b'"ok": true' not in p.stdout:
        raise SystemExit(f"halvo-cua run failed: {p.stdout!r}")
    with open(report) as f:
        return int(f.read().split()[-1])


def mcp_run(server_program):
    s = Server(server_program)
    s.initialize()
    reply = s.request({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "run_task", "arguments": {"goal": GOAL}}})
    if reply.get("result", {}).get("structuredContent", {}).get("ok") is not True:
        raise SystemExit(f"run_task failed: {reply}")
    status, cpu, _ = s.finish()
    if status != 0:
        raise SystemExit(f"halvo-cua-mcp exited with {status}")
    return cpu


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cli = os.path.join(build, "src", "halvo-cua")
    server = os.path.join(build, "src", "halvo-cua-mcp")

    scratch = tempfile.mkdtemp()
    cli_cpu, cli_peak, mcp_cpu = [], [], []
    for _ in range(runs):  # interleaved, so that a busy moment hits both
        cli_cpu.append(cli_run(cli))
        cli_peak.append(cli_peak_kib(cli, scratch))
        mcp_cpu.append(mcp_run(server))
    cli_ms, mcp_ms = statistics.median(cli_cpu) * 1000, statistics.median(mcp_cpu) * 1000
    ratio = mcp_ms / cli_ms if cli_ms > 0 else float("inf")
    print(f"CPU of a whole run: halvo-cua-mcp run_task {mcp_ms:.1f} ms, halvo-cua run {cli_ms:.1f} ms "
          f"(medians of {runs}): ratio {ratio:.2f} (goal <= 1.1: {'met' if ratio <= 1.1 else 'NOT met'})")

    s = Server(server)
    s.initialize()
    list_ms, ping_ms = [], []
    for i in range(1, 2001):  # alternated, so both see the same machine
        start = time.perf_counter()
        s.request({"jsonrpc": "2.0", "id": i, "method": "tools/list" if i % 2 else "ping"})
        (list_ms if i % 2 else ping_ms).append((time.perf_counter() - start) * 1000)
    list_med, ping_med = statistics.median(list_ms), statistics.median(ping_ms)
    print(f"tools/list round trip: median {list_med:.3f} ms, p99 {sorted(list_ms)[int(len(list_ms) * 0.99)]:.3f} ms; "
          f"ping {ping_med:.3f} ms (goal <= 1 ms: {'met' if list_med <= 1 else 'NOT met'})")
    time.sleep(0.5)
    idle = rss_kib(s.p.pid)
    s.finish()
    peak = statistics.median(cli_peak)
    print(f"idle RSS: halvo-cua-mcp {idle / 1024:.2f} MiB; halvo-cua run peak {peak / 1024:.2f} MiB "
          f"(goal <= the CLI's peak: {'met' if idle <= peak else 'NOT met'})")

    term = [shutdown_ms(server, "signal") for _ in range(runs)]
    eof = [shutdown_ms(server, "eof") for _ in range(runs)]
    worst = max(term + eof)
    print(f"shutdown with three runs waiting: SIGTERM max {max(term):.1f} ms, end of input max {max(eof):.1f} ms "
          f"(goal <= 100 ms: {'met' if worst <= 100 else 'NOT met'})")


def shutdown_ms(server_program, how):
    """Milliseconds from SIGTERM (or the end of input) to the exit, three runs waiting."""
    s = Server(server_program)
    s.initialize()
    for i in range(1, 4):
        s.send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                "params": {"name": "run_task", "arguments": {"goal": f"wait {i}", "mode": "process", "timeout": "2m"}}})
    time.sleep(1.5)  # each run is in its history wait by now
    start = time.perf_counter()
    if how == "signal":
        s.p.send_signal(signal.SIGTERM)
    else:
        s.p.stdin.close()
    os.waitpid(s.p.pid, 0)
    s.p.returncode = 0
    return (time.perf_counter() - start) * 1000


if __name__ == "__main__":
    main()
