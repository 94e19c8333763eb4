#!/usr/bin/python3
"""Measures how long the emulator takes to start, run one full default task
and stop: spawn with --tls, wait for the start-up line, create the task over
HTTPS, plan and confirm it over WSS until "completed", read the history,
SIGTERM, wait for exit 0. Prints one JSON line per run and a summary.

usage: lifecycle_timing.py PATH/TO/halvo-cua-emulator [RUNS]
Needs Debian's python3-websockets (run with /usr/bin/python3).
"""

import asyncio
import http.client
import json
import os
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import websockets


def rest(ctx, port, method, path, body=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    conn.request(method, path, body=body, headers={"Authorization": "Bearer emulator-token",
                                                   "Content-Type": "application/json"})
    resp = conn.getresponse()
    data = json.loads(resp.read())
    conn.close()
    assert resp.status == 200, (resp.status, data)
    return data["data"]


async def plan_and_confirm(ctx, ws_url, task_id):
    async with websockets.connect(ws_url + "?clientType=web&token=emulator-token", ssl=ctx,
                                  ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "PLAN_TASK", "message_id": "t-1", "payload": {"task_id": task_id}}))
        while True:
            msg = json.loads(await ws.recv())
            await ws.send(json.dumps({"type": "ACK", "message_id": "t-ack",
                                      "payload": {"acked_message_id": msg["message_id"]}}))
            if msg["type"] == "TASK_PLAN_UPDATE":
                await ws.send(json.dumps({"type": "CONFIRM_PLAN", "message_id": "t-2",
                                          "payload": {"task_id": task_id, "user_plan": msg["payload"]["plan"]}}))
            if msg["type"] == "TASK_STATUS_UPDATE" and msg["payload"]["status"] == "completed":
                return


def one_run(program, folder):
    ca = os.path.join(folder, "ca.pem")
    t0 = time.monotonic()
    proc = subprocess.Popen([program, "--tls", "--ca-file", ca], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE)
    line = json.loads(proc.stdout.readline())
    t_started = time.monotonic()
    port = int(line["address"].rsplit(":", 1)[1])
    ctx = ssl.create_default_context(cafile=ca)
    task = rest(ctx, port, "POST", "/api/v1/tasks/meta",
                json.dumps({"command": "x", "device_id": "emulator-device-1", "enable_plan": True,
                            "mode": "ultra", "source": "web"}))
    asyncio.run(plan_and_confirm(ctx, line["ws"], task["id"]))
    history = rest(ctx, port, "GET", "/api/v1/history/" + task["chat_history_id"])
    assert history["content"][-1]["status"] == "completed"
    t_task = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    code = proc.wait()
    t_end = time.monotonic()
    assert code == 0, code
    return {"start_ms": (t_started - t0) * 1e3, "task_ms": (t_task - t_started) * 1e3,
            "stop_ms": (t_end - t_task) * 1e3, "total_ms": (t_end - t0) * 1e3}


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(runs):
            r = one_run(program, folder)
            print(json.dumps({k: round(v, 1) for k, v in r.items()}))
            results.append(r)
    summary = {k + "_median": round(statistics.median(r[k] for r in results), 1) for k in results[0]}
    summary["total_ms_max"] = round(max(r["total_ms"] for r in results), 1)
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
