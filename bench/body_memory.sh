#!/usr/bin/env bash
# Peak memory of `halvo-cua devices` on a 100 MB answer whose bulk is one
# string under a key the program ignores:
#   {"data":[{"code":"d1","is_online":true,"padding":"<100 MB>"}]}
# served over plain HTTP on loopback by a small Python server. Prints the peak
# RSS, its ratio to the body size, and the wall time of the program.
# Usage: bench/body_memory.sh [path/to/halvo-cua] [body MB]
#        (default build/release/src/halvo-cua, 100)
set -euo pipefail
cd "$(dirname "$0")/.."
cli="${1:-build/release/src/halvo-cua}"
mb="${2:-100}"
[ -x "$cli" ] || { echo "build it first: cmake --preset release && cmake --build --preset release -j2" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

python3 - "$mb" "$work/port" <<'EOF' &
import socket, sys, threading
mb, port_file = int(sys.argv[1]), sys.argv[2]
head = b'{"data":[{"code":"d1","is_online":true,"padding":"'
body = head + b"a" * (mb * 1000 * 1000 - len(head) - 4) + b'"}]}'
answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(port_file + ".tmp", port_file)
def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        conn.sendall(answer)
        conn.sendall(body)
        conn.recv(1)  # until the client closes
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
server=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"

out="$work/out.json"
read -r kib secs < <(env HOME="$work" HALVO_STATE_FILE= HALVO_API_HOST="http://127.0.0.1:$port" \
  HALVO_TOKEN=bench-token HTTP_PROXY= http_proxy= /usr/bin/time -f '%M %e' "$cli" devices 2>&1 >"$out" | tail -n 1)
grep -q '"deviceId": "d1"' "$out" || { echo "the program did not list the device:" >&2; head -c 300 "$out" >&2; exit 1; }
awk -v kib="$kib" -v mb="$mb" -v secs="$secs" 'BEGIN {
  printf "%-10s %12s %16s %10s\n", "body MB", "peak RSS MB", "RSS / body size", "seconds"
  printf "%-10d %12.1f %16.2f %10.2f\n", mb, kib * 1024 / 1e6, (kib * 1024) / (mb * 1e6), secs
}'
