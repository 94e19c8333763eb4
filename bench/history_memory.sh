#!/usr/bin/env bash
# Peak memory of `halvo-cua watch` reading a long task history once: ENTRIES
# entries (default 1,000,000, about 62 MB) of which the last one says
# "completed", served over plain HTTP on loopback by a small Python server.
# The program keeps only the last entry, so its peak should not grow with the
# number of entries. Prints the body size, the peak RSS, their ratio and the
# wall time of the program.
# Usage: bench/history_memory.sh [path/to/halvo-cua] [entries]
#        (default build/release/src/halvo-cua, 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
cli="${1:-build/release/src/halvo-cua}"
entries="${2:-1000000}"
[ -x "$cli" ] || { echo "build it first: cmake --preset release && cmake --build --preset release -j2" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

python3 - "$entries" "$work/port" "$work/size" <<'EOF' &
import os, socket, sys, threading
n, port_file, size_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
parts = [b'{"message":"success","data":{"id":"h","content":[']
for i in range(n):
    status = b"completed" if i == n - 1 else b"running"
    parts.append(b'{"id":"t1","seq":%d,"status":"%s","role":"assistant"}%s'
                 % (i, status, b"," if i < n - 1 else b""))
parts.append(b"]}}")
body = b"".join(parts)
with open(size_file, "w") as f:
    f.write(str(len(body)))
answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
def serve(conn):
    with conn:
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            data = data[data.index(b"\r\n\r\n") + 4:]
            conn.sendall(answer)
            conn.sendall(body)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
server=$!
for _ in $(seq 1 600); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
bytes="$(cat "$work/size")"

out="$work/out.json"
read -r kib secs < <(env HOME="$work" HALVO_STATE_FILE= HALVO_API_HOST="http://127.0.0.1:$port" \
  HALVO_TOKEN=bench-token HTTP_PROXY= http_proxy= /usr/bin/time -f '%M %e' "$cli" watch --history-id h 2>&1 >"$out" |
  tail -n 1)
grep -q '"status": "completed"' "$out" || { echo "the watch did not end well:" >&2; head -c 300 "$out" >&2; exit 1; }
awk -v kib="$kib" -v bytes="$bytes" -v n="$entries" -v secs="$secs" 'BEGIN {
  printf "%-10s %10s %12s %16s %10s\n", "entries", "body MB", "peak RSS MB", "RSS / body size", "seconds"
  printf "%-10d %10.1f %12.1f %16.2f %10.2f\n", n, bytes / 1e6, kib * 1024 / 1e6, (kib * 1024) / bytes, secs
}'
