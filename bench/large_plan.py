#!/usr/bin/env python3
"""Peak memory and interrupt latency of a run whose plan is one large message.

Against halvo-cua-emulator over TLS, whose task proposes a plan of OBJECTS
small objects (about 24 MB as one task-channel message). Measures, each
beside the message's size:
- the peak RSS of a whole ultra run, as one indented document and as a
  progress stream (the plan reaches standard output twice there: in its
  plan_update line and in the closing result);
- the time from SIGINT to exit, the signal sent at several delays after the
  run reported its task, around the moment the emulator sends the plan (one
  step of 300 ms after PLAN_TASK): while it is on its way, read, written back
  in CONFIRM_PLAN and to standard output; each result must be the run's one
  result with "context canceled";
- the wall time of a run limited by --timeout 2s --plan-timeout 2s.

Usage: bench/large_plan.py [build dir] [objects]
       (default build/bench, 200000 objects)
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The emulator proposes the plan one step (STEP_MS) after PLAN_TASK: the
# signals land before it (the emulator writes it out for some 600 ms more),
# while it arrives and while it is handled.
STEP_MS = 300
DELAYS = [0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1]


def plan_of(n):
    return [{"step": i, "action": "click the button named button-%06d" % i, "done": False} for i in range(n)]


def start_emulator(emulator, work, plan):
    path = os.path.join(work, "scenario.json")
    with open(path, "w") as f:
        json.dump({"task": {"plan": plan, "step_ms": STEP_MS}}, f)
    proc = subprocess.Popen([emulator, "--tls", "--ca-file", os.path.join(work, "ca.pem"), "--scenario", path,
                             "--write-state", os.path.join(work, "Halvo", "user_info_v4.json")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    json.loads(proc.stdout.readline())
    return proc


def peak_kib(cmd, env):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env, capture_output=True, text=True)
    return int(out.stderr.strip().splitlines()[-1]), out.stdout, out.returncode


def signalled(cli, env, delay):
    proc = subprocess.Popen([cli, "run", "--goal", "g", "--stream"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    if b"task_created" not in first:
        raise SystemExit(f"no task_created line: {first!r}")
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate()
    elapsed = time.monotonic() - sent
    lines = out.splitlines()
    result = json.loads(lines[-1])["result"] if lines else {}
    if err or proc.returncode != 1 or result.get("error") != "context canceled" or result.get("taskId") is None:
        raise SystemExit(f"unexpected outcome after {delay} s: exit {proc.returncode}, {out[-300:]!r}, {err!r}")
    return elapsed * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    objects = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    cli = os.path.join(build, "src", "halvo-cua")
    emulator = os.path.join(build, "emulator", "halvo-cua-emulator")
    plan = plan_of(objects)
    message = len(json.dumps({"message_id": "emu-2", "payload": {"plan": plan, "task_id": "task-1"},
                              "type": "TASK_PLAN_UPDATE"}, separators=(",", ":")))
    with tempfile.TemporaryDirectory() as work:
        emu = start_emulator(emulator, work, plan)
        try:
            env = {k: v for k, v in os.environ.items()
                   if not k.lower().endswith("_proxy") and not k.startswith("HALVO_") and k != "SSL_CERT_DIR"}
            env.update(HOME=work, HALVO_STATE_FILE=os.path.join(work, "Halvo", "user_info_v4.json"),
                       SSL_CERT_FILE=os.path.join(work, "ca.pem"))
            print(f"plan: {objects} objects, message {message / 1e6:.1f} MB")
            for name, extra in (("run (one indented document)", []), ("run --stream", ["--stream"])):
                kib, out, rc = peak_kib([cli, "run", "--goal", "g", "--timeout", "60s"] + extra, env)
                if rc != 0:
                    raise SystemExit(f"{name} failed: {out[-300:]}")
                print(f"peak RSS {name:<30} {kib / 1024:8.1f} MiB  {kib * 1024 / message:5.2f}x the message")
            times = [signalled(cli, env, d) for d in DELAYS]
            print("SIGINT to exit at " + ", ".join(f"{d * 1000:.0f}" for d in DELAYS) + " ms after task_created: "
                  + ", ".join(f"{t:.1f}" for t in times) + " ms")
            print(f"SIGINT to exit: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms"
                  " (goal: at most 100 ms)")
            start = time.monotonic()
            out = subprocess.run([cli, "run", "--goal", "g", "--timeout", "2s", "--plan-timeout", "2s"], env=env,
                                 capture_output=True, text=True)
            took = time.monotonic() - start
            print(f"run with --timeout 2s --plan-timeout 2s: {took:.2f} s, exit {out.returncode}")
        finally:
            emu.terminate()
            emu.wait()


if __name__ == "__main__":
    main()
