#!/usr/bin/python3
"""A scriptable task-channel client for the emulator's tests, built on
python3-websockets (Debian's package; run it with /usr/bin/python3).

usage: ws_client.py URL STEPS_JSON [--token T] [--no-ack] [--timeout S]

TLS trusts the CA named by SSL_CERT_FILE, as the real client does.
STEPS_JSON is a list of steps, run in order:
  {"send": {...}}          send an envelope; "message_id" is added when absent
  {"send_raw": "text"}     send a text frame as it is
  {"until": {"type": T, "status": S, "task_id": I}}
                           read until a message matches every key given
                           ("status" and "task_id" are looked up in the payload)
  {"confirm": TASK_ID}     send CONFIRM_PLAN with the last plan received
  {"read": N}              read N messages
  {"until_closed": true}   read until the connection ends
  {"sleep": SECONDS}
  {"close": CODE}          send a close frame and wait for the answer
  {"abort": true}          drop the TCP connection without a close frame
Every received message that carries a message id is acknowledged with an ACK
(unless --no-ack). Output, one JSON object per line:
  {"recv": TEXT} {"sent": TEXT} {"closed": CODE or null, "reason": R}
  {"rejected": STATUS} {"timeout": STEP} {"done": true}
Exit status 0 when every step completed, 1 otherwise.
"""

import argparse
import asyncio
import json
import ssl
import sys

import websockets

counter = 0


def emit(obj):
    print(json.dumps(obj), flush=True)


def next_id():
    global counter
    counter += 1
    return "py-%d" % counter


class Client:
    def __init__(self, ws, ack):
        self.ws = ws
        self.ack = ack
        self.last_plan = []

    async def send(self, text):
        await self.ws.send(text)
        emit({"sent": text})

    async def send_env(self, env):
        env = dict(env)
        env.setdefault("message_id", next_id())
        await self.send(json.dumps(env, separators=(",", ":")))

    async def recv(self):
        text = await self.ws.recv()
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        emit({"recv": text})
        try:
            msg = json.loads(text)
        except ValueError:
            return None
        if not isinstance(msg, dict):
            return None
        mid = msg.get("message_id")
        if self.ack and mid is not None and str(mid).strip():
            await self.send_env({"type": "ACK", "payload": {"acked_message_id": str(mid)}})
        payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
        if msg.get("type") == "TASK_PLAN_UPDATE":
            self.last_plan = payload.get("plan", payload.get("user_plan", []))
        return msg

    @staticmethod
    def matches(msg, want):
        if msg is None:
            return False
        payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
        for key, value in want.items():
            got = msg.get(key) if key == "type" else payload.get(key)
            if got != value:
                return False
        return True

    async def step(self, step):
        if "send" in step:
            await self.send_env(step["send"])
        elif "send_raw" in step:
            await self.send(step["send_raw"])
        elif "until" in step:
            while not self.matches(await self.recv(), step["until"]):
                pass
        elif "confirm" in step:
            await self.send_env({"type": "CONFIRM_PLAN",
                                 "payload": {"task_id": step["confirm"], "user_plan": self.last_plan}})
        elif "read" in step:
            for _ in range(step["read"]):
                await self.recv()
        elif "until_closed" in step:
            while True:
                await self.recv()
        elif "sleep" in step:
            await asyncio.sleep(step["sleep"])
        elif "close" in step:
            await self.ws.close(code=step["close"])
        elif "abort" in step:
            self.ws.transport.abort()
        else:
            raise ValueError("unknown step %r" % (step,))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("steps")
    ap.add_argument("--token")
    ap.add_argument("--no-ack", action="store_true")
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args()
    headers = [("Authorization", "Bearer " + args.token)] if args.token else []
    ctx = ssl.create_default_context() if args.url.startswith("wss:") else None
    try:
        ws = await asyncio.wait_for(
            websockets.connect(args.url, ssl=ctx, extra_headers=headers, max_size=None, ping_interval=None),
            args.timeout)
    except websockets.exceptions.InvalidStatusCode as e:
        emit({"rejected": e.status_code})
        return 1
    client = Client(ws, not args.no_ack)
    try:
        for step in json.loads(args.steps):
            try:
                await asyncio.wait_for(client.step(step), args.timeout)
            except asyncio.TimeoutError:
                emit({"timeout": step})
                return 1
    except websockets.exceptions.ConnectionClosed as e:
        emit({"closed": e.rcvd.code if e.rcvd else None, "reason": e.rcvd.reason if e.rcvd else None})
        return 0 if "until_closed" in json.dumps(json.loads(args.steps)[-1:]) else 1
    finally:
        await ws.close()
    emit({"done": True})
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
