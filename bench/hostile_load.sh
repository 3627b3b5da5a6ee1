#!/usr/bin/env bash
# What hostile load costs the server (no pixiv traffic, so no fake service):
# 1. /api/health latency (p50/p99 of 500 sequential requests over one kept-alive connection) and
#    the server's threads and resident memory, with no other client and then with 1,000 idle
#    connections open (half of them holding a started request head);
# 2. the server's peak resident memory (VmHWM) while three clients download one 300 MB file
#    through /api/file at the same time.
#
#   bench/hostile_load.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
[[ -x "$root/build/bin/nimbrel-server" ]] || { echo "hostile_load.sh: build first" >&2; exit 2; }
command -v curl >/dev/null || { echo "hostile_load.sh: install curl" >&2; exit 2; }

bench_workdir hostile
cd "$root"
fake_origin="http://127.0.0.1:9"
fake_images="127.0.0.1"
fake_ca=""
start_server "$work"

/usr/bin/python3 - "$base" "$server_pid" <<'PY'
import http.client, resource, socket, statistics, sys, time
from urllib.parse import urlsplit
base, pid = urlsplit(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return line.split()[1]

def health_latency():
    conn = http.client.HTTPConnection(base.hostname, base.port, timeout=10)
    times = []
    for _ in range(500):
        start = time.perf_counter()
        conn.request("GET", "/api/health")
        conn.getresponse().read()
        times.append((time.perf_counter() - start) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]

def report(label):
    p50, p99 = health_latency()
    print(f"{label}: /api/health p50 {p50:.3f} ms, p99 {p99:.3f} ms; "
          f"threads {status('Threads')}, VmRSS {int(status('VmRSS')) / 1024:.1f} MiB")

report("no other client")
idle = [socket.create_connection((base.hostname, base.port)) for _ in range(1000)]
for sock in idle[::2]:
    sock.sendall(b"GET /api/hea")
time.sleep(1)
report("1,000 idle connections")
for sock in idle:
    sock.close()
PY

head -c 300000000 /dev/urandom >"$work/dl/big.bin"
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status"; }
before="$(hwm)"
for i in 1 2 3; do
  curl -sSf --max-time 120 -o "$work/copy$i" "$base/api/file?path=big.bin" &
done
wait
after="$(hwm)"
for i in 1 2 3; do cmp -s "$work/dl/big.bin" "$work/copy$i" || { echo "copy $i differs" >&2; exit 1; }; done
awk -v b="$before" -v a="$after" 'BEGIN {
  printf "three concurrent 300 MB /api/file downloads: VmHWM %.1f MiB before, %.1f MiB after\n", b / 1024, a / 1024 }'
