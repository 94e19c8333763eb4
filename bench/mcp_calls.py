#!/usr/bin/env python3
"""halvo-cua-mcp's cost per call on one long-lived server, against the
program started once per command, side by side in one run, over TLS to the
local emulator with the CAs that SSL_CERT_FILE names (scripts/bench gives it
the system's bundle with the emulator's CA appended: the bundle is what a
process, or a call, loads before its first handshake).

Every request is a stateless 2026-07-28 one (no initialize). The server's CPU
(user + system, all its threads, those that ended included) is read from
/proc/PID/stat before and after a batch of calls made one after another; a
batch goes on until the server has spent at least MIN_BATCH_CPU of CPU in it
(at most MAX_BATCH calls), so that the clock tick of those counters stays
within a few per cent of the figure. A process's CPU is its own, from wait4.

- CPU per list_devices call (one REST GET) against one `halvo-cua devices`
  process (goal: at most 0.25x);
- CPU per run_task (mode ultra, a plain call that answers at the end of the
  run) against one `halvo-cua run --mode ultra`; RUN_BATCH of each side by
  side in every round, the server's calls at once and the processes at once
  (a run mostly waits for the service); the figures are the CPU of all the
  rounds over the number of runs, as a round's few runs are only a few clock
  ticks of the server;
- CPU per tasks/get of a completed task (one history GET each) against the
  CPU per list_devices call of the same rounds (one devices GET each);
- the peak RSS (VmHWM) of a fresh server following TASKS tasks at once (mode
  process: they stay at "confirming"): the tasks created, then FOLLOW_ROUNDS
  rounds of tasks/get over all of them, at most 16 requests outstanding (the
  server runs 16 calls together and refuses one more), against the VmHWM of a
  fresh server that created and followed a single task (goal: under 20 MB).

Usage: bench/mcp_calls.py BUILD_DIR [ROUNDS]   (rounds of the CPU rows, default 5)
Needs HALVO_STATE_FILE and SSL_CERT_FILE pointing at a running emulator
(scripts/bench and bench/mcp_calls.sh set them).
"""

import json
import os
import select
import statistics
import subprocess
import sys
import time

GOAL = "open the calculator and add 2 and 2"
MODERN = "2026-07-28"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
MIN_BATCH_CPU = 0.5  # seconds of the server's CPU in one batch
MAX_BATCH = 400  # calls in one batch, whatever they cost
DEVICES_PER_ROUND = 10  # `halvo-cua devices` processes per round
RUN_BATCH = 6  # run_task calls and `halvo-cua run` processes per round
TASKS = 100  # tasks followed at once
FOLLOW_ROUNDS = 4  # tasks/get over all of them
WINDOW = 16  # requests outstanding at most (the server's bound on calls)
LIST_GOAL = 0.25  # list_devices per call, times one devices process
RSS_GOAL_BYTES = 20_000_000  # 20 MB


def meta(tasks=False):
    caps = {"extensions": {"io.modelcontextprotocol/tasks": {}}} if tasks else {}
    return {"io.modelcontextprotocol/protocolVersion": MODERN, "io.modelcontextprotocol/clientCapabilities": caps}


def call(msg_id, name, arguments=None, tasks=False):
    return {"jsonrpc": "2.0", "id": msg_id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments or {}, "_meta": meta(tasks)}}


def task_get(msg_id, task_id):
    return {"jsonrpc": "2.0", "id": msg_id, "method": "tasks/get", "params": {"taskId": task_id, "_meta": meta(True)}}


class Server:
    """halvo-cua-mcp on pipes; answers are kept by id, so that several
    requests can be outstanding at once."""

    def __init__(self, program):
        self.p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""
        self.answers = {}
        self.next_id = 0

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def send(self, msg):
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()

    def read_some(self, timeout):
        """Reads what the server wrote within timeout; keeps the answers."""
        if not select.select([self.p.stdout], [], [], timeout)[0]:
            return
        chunk = os.read(self.p.stdout.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("bench: the server ended early")
        self.buf += chunk
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            reply = json.loads(line)
            if "id" in reply and "method" not in reply:
                self.answers[reply["id"]] = reply

    def answer(self, msg_id, timeout=120):
        end = time.monotonic() + timeout
        while msg_id not in self.answers:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit(f"bench: no answer to {msg_id}")
            self.read_some(left)
        return self.answers.pop(msg_id)

    def request(self, msg):
        self.send(msg)
        return self.answer(msg["id"])

    def cpu(self):
        """User + system seconds of the whole process so far."""
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime, stime

    def status_kib(self, key):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def finish(self):
        self.p.stdin.close()
        _, status, _ = os.wait4(self.p.pid, 0)
        self.p.returncode = status
        if status != 0:
            raise SystemExit(f"bench: halvo-cua-mcp exited with status {status}")


def record(reply):
    """The tool record of a tools/call answer (or of a completed task's result)."""
    result = reply.get("result", {})
    return result.get("structuredContent", {}), result


def batch(server, make):
    """Calls make(id) one after another until the server has spent
    MIN_BATCH_CPU or made MAX_BATCH calls; returns (calls, CPU seconds)."""
    start = server.cpu()
    n = 0
    while n < MAX_BATCH:
        make(server.new_id())
        n += 1
        if server.cpu() - start >= MIN_BATCH_CPU:
            break
    return n, server.cpu() - start


def process_cpu(argv):
    """CPU seconds of one process of the program, checked for an ok record."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    if status != 0 or b'"ok": true' not in out:
        raise SystemExit(f"bench: {' '.join(argv[1:])} failed: {out[:300]!r}")
    return usage.ru_utime + usage.ru_stime


def run_cli_side_by_side(cli, server):
    """RUN_BATCH `halvo-cua run` processes and RUN_BATCH run_task calls, all
    at once; returns (the processes' CPU seconds, the server's CPU seconds)."""
    start = server.cpu()
    ids = []
    for _ in range(RUN_BATCH):
        msg_id = server.new_id()
        server.send(call(msg_id, "run_task", {"goal": GOAL, "mode": "ultra"}))
        ids.append(msg_id)
    procs = [subprocess.Popen([cli, "run", "--goal", GOAL, "--mode", "ultra"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) for _ in range(RUN_BATCH)]
    for msg_id in ids:
        rec, _ = record(server.answer(msg_id))
        if rec.get("ok") is not True or rec.get("status") != "completed":
            raise SystemExit(f"bench: run_task did not complete: {rec}")
    server_cpu = server.cpu() - start
    cli_cpu = 0.0
    for p in procs:
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = status
        if status != 0 or b'"ok": true' not in out:
            raise SystemExit(f"bench: halvo-cua run failed: {out[:300]!r}")
        cli_cpu += usage.ru_utime + usage.ru_stime
    return cli_cpu, server_cpu


def create_task(server, mode):
    """A run_task answered as a task; returns its taskId."""
    msg_id = server.new_id()
    reply = server.request(call(msg_id, "run_task", {"goal": GOAL, "mode": mode}, tasks=True))
    result = reply.get("result", {})
    if result.get("resultType") != "task" or not result.get("taskId"):
        raise SystemExit(f"bench: run_task gave no task: {reply}")
    return result["taskId"]


def completed_task(server):
    """The taskId of an ultra run followed with tasks/get until it completed."""
    task_id = create_task(server, "ultra")
    end = time.monotonic() + 60
    while time.monotonic() < end:
        result = server.request(task_get(server.new_id(), task_id)).get("result", {})
        if result.get("status") == "completed":
            if result.get("result", {}).get("structuredContent", {}).get("ok") is not True:
                raise SystemExit(f"bench: the task did not complete well: {result}")
            return task_id
        if result.get("status") != "working":
            raise SystemExit(f"bench: tasks/get: {result}")
        time.sleep(0.2)
    raise SystemExit("bench: the task did not complete within 60 s")


def windowed(server, requests, check):
    """Sends requests (functions of an id giving a message), at most WINDOW
    outstanding, and checks every answer."""
    pending = list(requests)
    outstanding = set()
    end = time.monotonic() + 300
    while pending or outstanding:
        while pending and len(outstanding) < WINDOW:
            msg_id = server.new_id()
            server.send(pending.pop(0)(msg_id))
            outstanding.add(msg_id)
        if time.monotonic() > end:
            raise SystemExit(f"bench: {len(outstanding)} requests unanswered after 300 s")
        server.read_some(10)
        for msg_id in [i for i in outstanding if i in server.answers]:
            outstanding.discard(msg_id)
            check(server.answers.pop(msg_id))


def follow_peak(program, tasks, rounds):
    """VmHWM in KiB of a fresh server that creates `tasks` tasks in mode
    process and reads all of them `rounds` times with tasks/get; also the
    number of tasks/get answered."""
    server = Server(program)
    ids = []

    def created(reply):
        result = reply.get("result", {})
        if result.get("resultType") != "task" or not result.get("taskId"):
            raise SystemExit(f"bench: run_task gave no task: {reply}")
        ids.append(result["taskId"])

    windowed(server, [lambda i: call(i, "run_task", {"goal": GOAL, "mode": "process"}, tasks=True)] * tasks, created)
    gets = 0

    def working(reply):
        nonlocal gets
        result = reply.get("result", {})
        if result.get("status") != "working":
            raise SystemExit(f"bench: tasks/get: {reply}")
        gets += 1

    for _ in range(rounds):
        windowed(server, [lambda i, t=t: task_get(i, t) for t in ids], working)
    peak = server.status_kib("VmHWM")
    server.finish()
    return peak, gets


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cli = os.path.join(build, "src", "halvo-cua")
    program = os.path.join(build, "src", "halvo-cua-mcp")
    bundle = os.environ.get("SSL_CERT_FILE", "")
    if not bundle or not os.environ.get("HALVO_STATE_FILE"):
        raise SystemExit("bench: needs SSL_CERT_FILE and HALVO_STATE_FILE (see bench/mcp_calls.sh)")
    with open(bundle, "rb") as f:
        certificates = f.read().count(b"-----BEGIN CERTIFICATE-----")
    print(f"SSL_CERT_FILE: {bundle}, {certificates} certificates")

    server = Server(program)
    # The first calls build what every later one reuses (the tool table).
    for _ in range(3):
        rec, _ = record(server.request(call(server.new_id(), "list_devices")))
        if rec.get("ok") is not True:
            raise SystemExit(f"bench: list_devices failed: {rec}")
    done = completed_task(server)

    def list_devices(msg_id):
        rec, _ = record(server.request(call(msg_id, "list_devices")))
        if rec.get("ok") is not True:
            raise SystemExit(f"bench: list_devices failed: {rec}")

    def get_done(msg_id):
        result = server.request(task_get(msg_id, done)).get("result", {})
        if result.get("status") != "completed":
            raise SystemExit(f"bench: tasks/get of the completed task: {result}")

    per_list, per_get, per_devices, per_run_task, per_run = [], [], [], [], []
    list_calls = get_calls = 0
    for _ in range(rounds):  # interleaved, so that a busy moment hits every side
        n, cpu = batch(server, list_devices)
        list_calls += n
        per_list.append(cpu / n)
        n, cpu = batch(server, get_done)
        get_calls += n
        per_get.append(cpu / n)
        per_devices.append(statistics.mean(process_cpu([cli, "devices"]) for _ in range(DEVICES_PER_ROUND)))
        cli_cpu, server_cpu = run_cli_side_by_side(cli, server)
        per_run.append(cli_cpu / RUN_BATCH)
        per_run_task.append(server_cpu / RUN_BATCH)
    server.finish()

    ms = lambda xs: statistics.median(xs) * 1000  # noqa: E731
    list_ms, get_ms, dev_ms = ms(per_list), ms(per_get), ms(per_devices)
    run_task_ms, run_ms = statistics.mean(per_run_task) * 1000, statistics.mean(per_run) * 1000
    spread = lambda xs: f"{min(xs) * 1000:.2f} to {max(xs) * 1000:.2f}"  # noqa: E731
    ratio = list_ms / dev_ms
    print(f"list_devices CPU per call: halvo-cua-mcp {list_ms:.2f} ms ({spread(per_list)}; {list_calls} calls), "
          f"halvo-cua devices {dev_ms:.2f} ms ({spread(per_devices)}; {rounds * DEVICES_PER_ROUND} processes), "
          f"medians of {rounds} rounds: ratio {ratio:.3f} "
          f"(goal <= {LIST_GOAL}: {'met' if ratio <= LIST_GOAL else 'NOT met'})")
    print(f"run_task CPU per run: halvo-cua-mcp {run_task_ms:.2f} ms ({spread(per_run_task)}), "
          f"halvo-cua run {run_ms:.2f} ms ({spread(per_run)}; {RUN_BATCH} of each per round, side by side), "
          f"means of {rounds * RUN_BATCH} runs: ratio {run_task_ms / run_ms:.3f}")
    print(f"tasks/get CPU per call, completed task: halvo-cua-mcp {get_ms:.2f} ms ({spread(per_get)}; "
          f"{get_calls} calls), list_devices per call {list_ms:.2f} ms, medians of {rounds} rounds: "
          f"ratio {get_ms / list_ms:.3f}")

    one, _ = follow_peak(program, 1, FOLLOW_ROUNDS)
    peak, gets = follow_peak(program, TASKS, FOLLOW_ROUNDS)
    print(f"peak RSS following {TASKS} tasks: halvo-cua-mcp VmHWM {peak / 1024:.2f} MiB "
          f"({peak * 1024 / 1e6:.2f} MB; {gets} tasks/get, at most {WINDOW} at once), "
          f"following 1 task {one / 1024:.2f} MiB "
          f"(goal < 20 MB: {'met' if peak * 1024 < RSS_GOAL_BYTES else 'NOT met'})")


if __name__ == "__main__":
    main()
