#!/usr/bin/env bash
# Keep-alive throughput of nimbrel-server's /api/health against nginx answering the same bytes
# (tracked, as a ratio of medians measured in one run), and of GET /api/settings and /api/status
# (informative).
#
#   bench/health_wrk.sh [ROUNDS]        (default 3; each round is a 10 s wrk run)
#
# Starts build/bin/nimbrel-server once on a free loopback port with a fresh DATA_DIR and
# DOWNLOAD_ROOT, and nginx (Debian nginx-light, 2 workers, access_log off, keep-alive without a
# request limit) answering /api/health with the server's own reply body, Content-Type and
# Cache-Control. After a 3 s warm-up of each, the /api/health rounds alternate server, nginx,
# server, nginx, ... with
#   wrk -t2 -c32 -d10s --latency URL
# so both see the same machine load. wrk keeps its 32 connections open (HTTP/1.1 keep-alive); the
# "accepted" column counts the TCP connections the machine accepted during a round: 32 when
# keep-alive holds, thousands when a server closes connections. Prints each round, the medians
# and the ratio of median requests/s server/nginx.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
server="$root/build/bin/nimbrel-server"
rounds="${1:-3}"
threads=2
connections=32
duration=10

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
command -v timeout >/dev/null || missing+=(coreutils)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || missing+=(nginx-light)
if ((${#missing[@]})); then
  echo "health_wrk.sh: missing Debian packages: ${missing[*]} — apt-get install -y ${missing[*]}" >&2
  exit 2
fi
if [[ ! -x "$server" ]]; then
  echo "health_wrk.sh: $server not found; build first (cmake -S . -B build -G Ninja && ninja -C build)" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-bench-wrk.XXXXXX")"
server_pid=""
nginx_pid=""
wrk_pid=""
cleanup() {
  if [[ -n "$wrk_pid" ]]; then kill "$wrk_pid" 2>/dev/null || true; fi
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


port="$(free_port)" || { echo "health_wrk.sh: no free port found" >&2; exit 1; }

# A private copy of the binary (beside a link to the web files, as in build/bin), so a rebuild
# during the runs cannot change the program being measured.
mkdir -p "$work/data" "$work/dl" "$work/bin"
cp "$server" "$work/bin/nimbrel-server"
ln -s "$root/web" "$work/bin/web"
server="$work/bin/nimbrel-server"
cd "$root"
DATA_DIR="$work/data" DOWNLOAD_ROOT="$work/dl" HOST=127.0.0.1 PORT="$port" \
  "$server" >"$work/server.log" 2>&1 </dev/null &
server_pid=$!

base="http://127.0.0.1:$port"
for _ in $(seq 1000); do
  curl -sf -o /dev/null "$base/api/health" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "health_wrk.sh: server exited:" >&2; cat "$work/server.log" >&2; exit 1; }
  sleep 0.01
done
for path in /api/health /api/settings; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "$base$path")"
  [[ "$code" == 200 ]] || { echo "health_wrk.sh: GET $path answered $code, not 200" >&2; exit 1; }
done


nginx_port="$(free_port)"
health_body="$(curl -sSf "$base/api/health")"
[[ "$health_body" != *"'"* ]] || { echo "health_wrk.sh: the health reply holds a quote" >&2; exit 1; }
chmod 711 "$work"
start_nginx "$work/nginx" "$nginx_port" "" "
    location = /api/health {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '$health_body';
    }" /api/health
[[ "$(curl -sSf "$nginx_base/api/health")" == "$health_body" ]] || { echo "health_wrk.sh: nginx answers other bytes" >&2; exit 1; }

header() { printf '  %-7s %-6s %10s %9s %9s %9s %9s %8s %9s\n' "$1" round req/s p50_ms p75_ms p90_ms p99_ms non2xx accepted; }

echo "nimbrel-server $base and nginx $("$nginx_bin" -v 2>&1 | sed 's/.*version: //') $nginx_base" \
  "($(nproc) cores, shared by wrk and the servers; load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "GET /api/health   wrk -t$threads -c$connections -d${duration}s --latency http://127.0.0.1:PORT/api/health"
timeout 30 wrk -t"$threads" -c"$connections" -d3s "$base/api/health" >/dev/null
timeout 30 wrk -t"$threads" -c"$connections" -d3s "$nginx_base/api/health" >/dev/null
header server
for ((r = 1; r <= rounds; r++)); do
  wrk_round server "$base/api/health" "$r"
  wrk_round nginx "$nginx_base/api/health" "$r"
done
wrk_medians server nginx
awk -v s="$(cut -d' ' -f1 "$work/rows-server" | median)" -v n="$(cut -d' ' -f1 "$work/rows-nginx" | median)" \
  'BEGIN { printf "  ratio of median req/s server/nginx: %.2f (target at least 0.7)\n", s / n }'
echo

for path in /api/settings /api/status; do
  echo "GET $path   (informative)"
  timeout 30 wrk -t"$threads" -c"$connections" -d3s "$base$path" >/dev/null
  header "${path#/api/}"
  for ((r = 1; r <= rounds; r++)); do wrk_round "${path#/api/}" "$base$path" "$r"; done
  wrk_medians "${path#/api/}"
  echo
done
echo "server threads at the end: $(awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status")," \
  "VmRSS $(awk '/^VmRSS:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")"
