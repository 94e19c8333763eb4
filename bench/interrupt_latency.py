#!/usr/bin/env python3
"""Time from Ctrl+C to exit of `halvo-cua devices` while the network is stalled.

Four stalls, each on loopback: a name lookup the name server never answers
(needs root and `unshare -m`, to give the program a resolver configuration of
its own), a TCP connect that the listener never completes (backlog full), a
TLS handshake the server never answers, and a body that stops halfway.
SIGINT goes out 500 ms after the start; the time runs until waitpid returns.

Usage: bench/interrupt_latency.py [path/to/halvo-cua] [runs]
       (default build/release/src/halvo-cua, 10 runs)
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIGNAL_AFTER = 0.5
GIVE_UP_AFTER = 60.0  # after the signal; the run then counts as this long


class Stall:
    """A loopback server that stalls one way; `api` is where to send the program."""

    def __init__(self):
        self.sockets = []
        self.stop = threading.Event()
        self.threads = []

    def close(self):
        self.stop.set()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=2)

    def serve(self, on_connection):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(0.2)
        self.sockets.append(listener)

        def loop():
            while not self.stop.is_set():
                try:
                    conn, _ = listener.accept()
                except (socket.timeout, OSError):
                    continue
                self.sockets.append(conn)
                on_connection(conn)

        t = threading.Thread(target=loop, daemon=True)
        t.start()
        self.threads.append(t)
        return listener.getsockname()[1]


def stalled_connect():
    """A listener with backlog 0 whose queue is full and never accepted."""
    st = Stall()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    st.sockets.append(listener)
    port = listener.getsockname()[1]
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        st.sockets.append(s)
    time.sleep(0.1)
    probe = socket.socket()
    probe.settimeout(1)
    try:
        probe.connect(("127.0.0.1", port))
        sys.exit("connect does not stall on this kernel with a full backlog")
    except socket.timeout:
        pass
    finally:
        probe.close()
    return st, "http://127.0.0.1:%d" % port, {}


def stalled_handshake():
    st = Stall()
    port = st.serve(lambda conn: None)  # accepts, reads nothing, answers nothing
    return st, "https://127.0.0.1:%d" % port, {}


def stalled_body():
    def answer(conn):
        def run():
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"data\":[{\"code\":")

        threading.Thread(target=run, daemon=True).start()

    st = Stall()
    port = st.serve(answer)
    return st, "http://127.0.0.1:%d" % port, {}


def stalled_lookup(workdir):
    """A name server on loopback that reads queries and never answers."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return None
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return None
    st = Stall()
    for address in ("127.0.0.1", "127.0.0.53", "127.0.0.54", "127.0.0.99"):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((address, 53))
        except OSError:
            u.close()
            continue
        st.sockets.append(u)
        resolv = os.path.join(workdir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:1\n" % address)
        return st, "https://stalled.example.test", {"resolv": resolv}
    return None


def run_once(cli, api, extra, home):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=home, HALVO_API_HOST=api, HALVO_TOKEN="bench-token", HALVO_STATE_FILE="")
    if "resolv" in extra:
        # In a mount namespace of its own the file is /etc/resolv.conf; "$0"
        # is the program, "$1" the file, and exec keeps the process id.
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$0" devices', cli,
                extra["resolv"]]
    else:
        argv = [cli, "devices"]
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(SIGNAL_AFTER)
    if p.poll() is not None:
        out, err = p.communicate()
        sys.exit("the program ended before the signal: %s %s" % (out.decode(), err.decode()))
    p.send_signal(signal.SIGINT)
    t0 = time.monotonic()
    try:
        p.wait(timeout=GIVE_UP_AFTER)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    took = time.monotonic() - t0
    out = p.stdout.read().decode(errors="replace")
    p.stdout.close()
    p.stderr.close()
    return took, p.returncode, out


def main():
    cli = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/src/halvo-cua")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not os.access(cli, os.X_OK):
        sys.exit("build it first: cmake --preset release && cmake --build --preset release -j2")
    work = tempfile.mkdtemp(prefix="halvo-interrupt-")
    try:
        stalls = [("lookup", lambda: stalled_lookup(work)), ("connect", stalled_connect),
                  ("tls handshake", stalled_handshake), ("body", stalled_body)]
        print("%-14s %5s %10s %10s  %s" % ("stall", "runs", "median ms", "max ms", "exit / error of the last run"))
        for name, make in stalls:
            made = make()
            if made is None:
                print("%-14s skipped (needs root and unshare -m, and port 53 free on a loopback address)" % name)
                continue
            st, api, extra = made
            try:
                times, last = [], None
                for _ in range(runs):
                    took, code, out = run_once(cli, api, extra, work)
                    times.append(took * 1000)
                    last = (code, out)
            finally:
                st.close()
            error = ""
            for line in last[1].splitlines():
                if '"error"' in line:
                    error = line.strip()
            print("%-14s %5d %10.1f %10.1f  %s %s" % (name, runs, statistics.median(times), max(times), last[0], error))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
