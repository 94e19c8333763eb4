#!/usr/bin/env python3
"""halvo-cua-mcp --listen (MCP over Streamable HTTP) on loopback, each figure
beside its references from the same run:

- tools/list at 2026-07-28 (the MCP headers and the body's _meta) over
  keep-alive, wrk at CONNS connections with a Lua POST script, against the
  release server, nginx answering the same bytes from a static file (the
  floor: one worker, as the server has one I/O thread, its access log on as
  the server writes its request log), and a minimal server on the official
  TypeScript SDK v2 server package listing the same tools (Node, one thread).
  Requests per second and p99 latency of each, and the ratios (goals: at least
  0.5x nginx and 10x the TypeScript server, p99 at most 5 ms);
- the peak RSS (VmHWM) of a fresh server while OPEN_STREAMS watch_task calls
  with a progress token are opened at once against a task that stays at
  "confirming" (mode process), with how many got a stream and how many were
  refused (goal: under 64 MB);
- the time from the client's close of a watch_task stream to the end of that
  request, from the server's request log line (its start time plus its
  duration; and when the line was seen in the log file) (goal: under 100 ms);
- VmRSS, threads and open descriptors (/proc/PID/fd) of one server after 1,000
  and after 10,000 aborted watch_task streams (each closed by the client once
  its first event arrived), against the same before any (goal: flat).

Usage: bench/mcp_http.py BUILD_DIR TS_SERVER_DIR WORK_DIR [SECONDS]
(SECONDS of each wrk run, default 10). Needs HALVO_STATE_FILE and
SSL_CERT_FILE pointing at a running emulator, EMULATOR_LOG naming its --log file (bench/mcp_http.sh sets them), wrk
and nginx on PATH (or /usr/sbin), node, and the TypeScript server's
node_modules installed (npm ci).
"""

import base64
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from datetime import datetime

MODERN = "2026-07-28"
CONNS = 64
WRK_THREADS = 4
OPEN_STREAMS = 1000
CLOSE_ROUNDS = 20
ABORTS = 10_000
ABORT_WINDOW = 8  # aborted streams in flight at once
RPS_NGINX_GOAL = 0.5
RPS_TS_GOAL = 10.0
P99_GOAL_MS = 5.0
RSS_GOAL_BYTES = 64_000_000
CLOSE_GOAL_MS = 100.0


def meta(tasks=False):
    caps = {"extensions": {"io.modelcontextprotocol/tasks": {}}} if tasks else {}
    return {"io.modelcontextprotocol/protocolVersion": MODERN, "io.modelcontextprotocol/clientCapabilities": caps}


def headers(method, name=None):
    h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
         "MCP-Protocol-Version": MODERN, "Mcp-Method": method}
    if name:
        h["Mcp-Name"] = name
    return h


LIST_BODY = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": meta()}},
                       separators=(",", ":"))


def post(url, body, hdrs, timeout=30):
    req = urllib.request.Request(url, data=body.encode(), headers=hdrs, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read()


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Halvo:
    """halvo-cua-mcp --listen 127.0.0.1:0, its standard output in a file."""

    def __init__(self, program, work, tag):
        self.log_path = os.path.join(work, f"halvo-{tag}.log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen([program, "--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL, stdout=self.log,
                                  stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        self.url = None
        while time.monotonic() < end and self.url is None:
            with open(self.log_path) as f:
                m = re.search(r'"listening":"(http://[^"]+)"', f.readline())
            if m:
                self.url = m.group(1)
            elif self.p.poll() is not None:
                raise SystemExit("bench: halvo-cua-mcp --listen ended at start")
            else:
                time.sleep(0.02)
        if not self.url:
            raise SystemExit("bench: halvo-cua-mcp --listen did not start")
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.log.close()


def wait_port(port, proc, what, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit(f"bench: {what} ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"bench: {what} did not start")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(work, answer):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "html"), exist_ok=True)
    with open(os.path.join(root, "html", "mcp"), "wb") as f:
        f.write(answer)
    port = free_port()
    # The static module refuses POST with 405; error_page turns that into a
    # 200 with the same file, so a POST to /mcp gets the file as is.
    # Run as root, nginx's worker would take the user nobody, who cannot
    # read the benchmark's private folder: the worker stays this user.
    user = "user root root;\n" if os.getuid() == 0 else ""
    conf = user + f"""worker_processes 1;
error_log {root}/error.log;
pid {root}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log {root}/access.log;
  client_body_temp_path {root}/body; proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    root {root}/html;
    location = /mcp {{ default_type application/json; error_page 405 =200 $uri; }}
  }}
}}
"""
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(conf)
    p = subprocess.Popen([nginx, "-p", root, "-c", os.path.join(root, "nginx.conf"), "-g", "daemon off;"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, p, "nginx")
    return p, f"http://127.0.0.1:{port}/mcp"


def start_ts(ts_dir, work, tools):
    path = os.path.join(work, "tools.json")
    with open(path, "w") as f:
        json.dump(tools, f)
    port = free_port()
    p = subprocess.Popen(["node", os.path.abspath(os.path.join(ts_dir, "server.mjs")), path, str(port)], cwd=ts_dir,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, p, "the TypeScript server")
    return p, f"http://127.0.0.1:{port}/mcp"


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def check_list(url, want_tools):
    """One tools/list through urllib: 200, JSON, the same tools."""
    status, ctype, body = post(url, LIST_BODY, headers("tools/list"))
    got = json.loads(body)
    names = [t["name"] for t in got["result"]["tools"]]
    if status != 200 or not ctype.startswith("application/json") or names != want_tools:
        raise SystemExit(f"bench: {url} answered tools/list with {status} {ctype} {names}")
    return len(body)


def wrk_script(work):
    path = os.path.join(work, "tools_list.lua")
    lines = ['wrk.method = "POST"', f"wrk.body = [==[{LIST_BODY}]==]"]
    lines += [f'wrk.headers["{k}"] = "{v}"' for k, v in headers("tools/list").items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def wrk(url, script, seconds):
    out = subprocess.run(["wrk", "-t", str(WRK_THREADS), "-c", str(CONNS), "-d", f"{seconds}s", "--latency",
                          "-s", script, url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if bad or errors:
        print(out)
        raise SystemExit(f"bench: wrk against {url}: {bad.group(0) if bad else errors.group(0)}")
    return rps, p99


def throughput(build, ts_dir, work, seconds):
    server = Halvo(os.path.join(build, "src", "halvo-cua-mcp"), work, "list")
    status, _, answer = post(server.url, LIST_BODY, headers("tools/list"))
    tools = json.loads(answer)["result"]
    names = [t["name"] for t in tools["tools"]]
    started = []
    try:
        ngx, ngx_url = start_nginx(work, answer)
        started.append(ngx)
        ts, ts_url = start_ts(ts_dir, work, tools)
        started.append(ts)
        sizes = {what: check_list(url, names) for what, url in
                 (("halvo-cua-mcp", server.url), ("nginx", ngx_url), ("TypeScript SDK", ts_url))}
        print("tools/list answer bytes: " + ", ".join(f"{k} {v}" for k, v in sizes.items()))
        script = wrk_script(work)
        results = {}
        for what, url in (("nginx", ngx_url), ("halvo-cua-mcp", server.url), ("TypeScript SDK", ts_url)):
            wrk(url, script, 2)  # warm-up, not counted
            results[what] = wrk(url, script, seconds)
            print(f"tools/list {what}: {results[what][0]:.0f} requests/s, p99 {results[what][1]:.2f} ms "
                  f"({CONNS} connections, {WRK_THREADS} wrk threads, {seconds} s)")
    finally:
        for p in started:
            stop(p)
        server.stop()
    h, n, t = results["halvo-cua-mcp"], results["nginx"], results["TypeScript SDK"]
    vs_n, vs_t = h[0] / n[0], h[0] / t[0]
    print(f"goal: tools/list requests/s vs nginx >= {RPS_NGINX_GOAL}x: {'met' if vs_n >= RPS_NGINX_GOAL else 'NOT met'}"
          f" (ratio {vs_n:.2f})")
    print(f"goal: tools/list requests/s vs TypeScript SDK >= {RPS_TS_GOAL:.0f}x: "
          f"{'met' if vs_t >= RPS_TS_GOAL else 'NOT met'} (ratio {vs_t:.2f})")
    print(f"goal: tools/list p99 <= {P99_GOAL_MS:.0f} ms: {'met' if h[1] <= P99_GOAL_MS else 'NOT met'} "
          f"({h[1]:.2f} ms)")


def watch_request(port, history_id, token, msg_id):
    body = json.dumps({"jsonrpc": "2.0", "id": msg_id, "method": "tools/call",
                       "params": {"name": "watch_task", "arguments": {"history_id": history_id},
                                  "_meta": dict(meta(), progressToken=token)}}, separators=(",", ":"))
    head = "".join(f"{k}: {v}\r\n" for k, v in headers("tools/call", "watch_task").items())
    return (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{head}Content-Length: {len(body)}\r\n\r\n"
            f"{body}").encode()


def create_task(url):
    """A task that stays at "confirming" (mode process); its historyId."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "run_task", "arguments": {"goal": "open the calculator", "mode": "process"},
                                  "_meta": meta(tasks=True)}})
    _, _, answer = post(url, body, headers("tools/call", "run_task"))
    task_id = json.loads(answer)["result"]["taskId"]
    # The task id's middle part is base64url JSON naming the history ("h").
    part = task_id.split(".")[1]
    fields = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    return fields["h"]


class Stream:
    """One watch_task call on its own connection; what came back so far."""

    def __init__(self, port, history_id, n):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.sendall(watch_request(port, history_id, f"p{n}", n))
        self.sock.setblocking(False)
        self.data = b""
        self.closed = False

    def read(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
        self.data += chunk

    def state(self):
        """streaming (an SSE stream with its first event), refused (any
        other answer, or the connection closed without one), or waiting."""
        head, sep, rest = self.data.partition(b"\r\n\r\n")
        if sep and head.startswith(b"HTTP/1.1 200") and b"text/event-stream" in head.lower():
            if b"notifications/progress" in rest:
                return "streaming"
            return "refused" if self.closed else "waiting"
        if sep or self.closed:
            return "refused"
        return "waiting"

    def close(self):
        self.sock.close()


def pump(streams, until, seconds):
    sel = selectors.DefaultSelector()
    for s in streams:
        sel.register(s.sock, selectors.EVENT_READ, s)
    end = time.monotonic() + seconds
    while time.monotonic() < end and not until():
        for key, _ in sel.select(0.05):
            key.data.read()
            if key.data.closed:
                sel.unregister(key.fileobj)
    sel.close()


def open_streams(build, work):
    server = Halvo(os.path.join(build, "src", "halvo-cua-mcp"), work, "open")
    try:
        history_id = create_task(server.url)
        idle = status_kib(server.p.pid, "VmRSS")
        streams = []
        t0 = time.monotonic()
        for n in range(OPEN_STREAMS):
            try:
                streams.append(Stream(server.port, history_id, n))
            except OSError as e:
                print(f"connection {n}: {e}")
                break
        pump(streams, lambda: all(s.state() != "waiting" for s in streams), 30)
        opened = time.monotonic() - t0
        states = [s.state() for s in streams]
        pid = server.p.pid
        rss, hwm, threads, nfd = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM"), status_kib(pid, "Threads"), fds(pid)
        refused = [s for s in streams if s.state() == "refused"]
        kinds = {}
        for s in refused:
            first = s.data.split(b"\r\n", 1)[0].decode(errors="replace") or "closed without an answer"
            if b"too many" in s.data:
                first += " (too many calls)"
            kinds[first] = kinds.get(first, 0) + 1
        for s in streams:
            s.close()
    finally:
        server.stop()
    print(f"open SSE calls: {len(streams)} watch_task calls with a progress token opened at once in {opened:.1f} s: "
          f"{states.count('streaming')} streaming, {states.count('refused')} refused, "
          f"{states.count('waiting')} still waiting")
    for k, v in sorted(kinds.items()):
        print(f"  refused: {v} x {k}")
    print(f"open SSE calls: VmHWM {hwm / 1024:.1f} MiB, VmRSS {rss / 1024:.1f} MiB, {threads} threads, {nfd} fds "
          f"(idle VmRSS {idle / 1024:.1f} MiB)")
    print(f"goal: peak RSS with {OPEN_STREAMS} open SSE calls under 64 MB: "
          f"{'met' if hwm * 1024 < RSS_GOAL_BYTES and states.count('streaming') == OPEN_STREAMS else 'NOT met'}"
          f" ({hwm * 1024 / 1e6:.1f} MB with {states.count('streaming')} streaming)")


def log_lines(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    lines = data.split(b"\n")
    complete = lines[:-1]
    return [json.loads(x) for x in complete if x], offset + sum(len(x) + 1 for x in complete)


def line_wall(line):
    """The wall-clock time of a request log line (written as the request ends)."""
    t = datetime.strptime(line["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return (t - datetime(1970, 1, 1)).total_seconds()


class EmulatorLog:
    """The emulator's event log (--log): its times on this machine's monotonic
    clock, which is the one time.monotonic() reads."""

    def __init__(self, path):
        self.path = path
        with open(path) as f:
            first = json.loads(f.readline())
        self.start = first["mono_start_ns"] / 1e9
        self.offset = 0

    def events(self):
        lines, self.offset = log_lines(self.path, self.offset)
        for x in lines:
            x["mono"] = self.start + x["t_ms"] / 1000
        return lines


def close_to_end(server, history_id, emu):
    """CLOSE_ROUNDS watch_task streams, each closed by the client 0.2 s after
    its first event: the request log line's time and when it appeared, and
    the end of the call's thread (the server's thread count back to what it
    was before the stream opened; the calls share their connections to the
    service, so no connection closes with the call)."""
    logged, seen, work_end, reads_after = [], [], [], 0
    offset = os.path.getsize(server.log_path)
    emu.events()
    pid = server.p.pid
    for n in range(CLOSE_ROUNDS):
        base = status_kib(pid, "Threads")
        s = Stream(server.port, history_id, 100000 + n)
        pump([s], lambda: s.state() != "waiting", 10)
        if s.state() != "streaming":
            raise SystemExit(f"bench: watch_task did not stream: {s.data[:300]!r}")
        time.sleep(0.2)  # the call is past its first history read and waiting
        emu.events()
        if status_kib(pid, "Threads") <= base:
            raise SystemExit("bench: the watch_task call has no thread of its own to end")
        closed_wall, closed = time.time(), time.monotonic()
        s.close()
        line, work_done = None, None
        while (line is None or work_done is None) and time.monotonic() - closed < 3:
            if work_done is None and status_kib(pid, "Threads") <= base:
                work_done = time.monotonic()
            lines, offset = log_lines(server.log_path, offset)
            for x in lines:
                if x.get("mcpName") == "watch_task":
                    line = x
                    seen.append((time.monotonic() - closed) * 1000)
            for e in emu.events():
                if e["event"] == "http_request" and "/history/" in e.get("target", "") and e["mono"] > closed:
                    reads_after += 1
            time.sleep(0.001)
        if line is None or not line.get("closedByPeer"):
            raise SystemExit(f"bench: no request log line with closedByPeer after a close: {line}")
        if work_done is None:
            raise SystemExit("bench: the watch_task call's thread still ran 3 s after the close")
        logged.append((line_wall(line) - closed_wall) * 1000)
        work_end.append((work_done - closed) * 1000)
    print(f"close to end, {CLOSE_ROUNDS} watch_task streams closed by the client: the call's thread ended "
          f"median {statistics.median(work_end):.1f} ms, max {max(work_end):.1f} ms; "
          f"request log line time median {statistics.median(logged):.1f} ms, max {max(logged):.1f} ms "
          f"(seen in the file: max {max(seen):.1f} ms); history reads after a close: {reads_after}")
    worst = max(max(work_end), max(logged), max(seen))
    print(f"goal: closed stream to the end of its work under {CLOSE_GOAL_MS:.0f} ms: "
          f"{'met' if worst < CLOSE_GOAL_MS and reads_after == 0 else 'NOT met'} (max {worst:.1f} ms)")


def abort_streams(server, history_id, count, first_id):
    """count watch_task streams, ABORT_WINDOW at a time, each closed by the
    client once its first event arrived; how many streamed, and were refused."""
    done, streamed, refused, n = 0, 0, 0, 0
    live = []
    while done < count:
        while len(live) < ABORT_WINDOW and n < count:
            live.append(Stream(server.port, history_id, first_id + n))
            n += 1
        pump(live, lambda: any(s.state() != "waiting" for s in live), 10)
        for s in [s for s in live if s.state() != "waiting"]:
            if s.state() == "streaming":
                streamed += 1
            else:
                refused += 1
            s.close()
            live.remove(s)
            done += 1
    return streamed, refused


def aborted(build, work, emu):
    server = Halvo(os.path.join(build, "src", "halvo-cua-mcp"), work, "abort")
    pid = server.p.pid
    try:
        history_id = create_task(server.url)
        close_to_end(server, history_id, emu)

        def sample():
            time.sleep(1.0)  # the last calls end
            return status_kib(pid, "VmRSS"), fds(pid), status_kib(pid, "Threads")

        before = sample()
        t0 = time.monotonic()
        s1, r1 = abort_streams(server, history_id, 1000, 1_000_000)
        after1k = sample()
        s2, r2 = abort_streams(server, history_id, ABORTS - 1000, 2_000_000)
        took = time.monotonic() - t0
        after10k = sample()
        hwm = status_kib(pid, "VmHWM")
    finally:
        server.stop()
    fmt = lambda s: f"VmRSS {s[0] / 1024:.1f} MiB, {s[1]} fds, {s[2]} threads"
    print(f"aborted streams: {ABORTS} in {took:.1f} s ({s1 + s2} streamed then closed, {r1 + r2} refused), "
          f"{ABORT_WINDOW} at a time")
    print(f"aborted streams: before {fmt(before)}; after 1000 {fmt(after1k)}; after {ABORTS} {fmt(after10k)}; "
          f"VmHWM {hwm / 1024:.1f} MiB")
    flat = after10k[1] <= after1k[1] and after10k[0] <= after1k[0] * 1.05 + 256
    print(f"goal: RSS and fds flat from 1000 to {ABORTS} aborted streams: {'met' if flat else 'NOT met'} "
          f"(RSS {after1k[0] / 1024:.1f} -> {after10k[0] / 1024:.1f} MiB, fds {after1k[1]} -> {after10k[1]})")


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    build, ts_dir, work = sys.argv[1:4]
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    throughput(build, ts_dir, work, seconds)
    open_streams(build, work)
    aborted(build, work, EmulatorLog(os.environ["EMULATOR_LOG"]))


if __name__ == "__main__":
    main()
