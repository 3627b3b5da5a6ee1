#!/usr/bin/env bash
# Keep-alive throughput of nimbrel-server's /api/health (tracked), GET /api/settings (informative)
# and /api/status (tracked, measured once the server answers it with 200).
#
#   bench/health_wrk.sh [ROUNDS]        (default 3; each round is a 10 s wrk run per endpoint)
#
# Starts build/bin/nimbrel-server once on a free loopback port with a fresh DATA_DIR and
# DOWNLOAD_ROOT, then for each endpoint runs a 3 s warm-up and ROUNDS times
#   wrk -t2 -c32 -d10s --latency http://127.0.0.1:PORT/PATH
# wrk keeps its 32 connections open (HTTP/1.1 keep-alive). To show whether the server really keeps
# them, the script counts the server's established connections halfway through each run (est_mid)
# and the TCP connections the machine accepted during it (accepted: 32 when keep-alive holds,
# thousands when the server closes connections). Prints each round and the medians.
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
wrk_pid=""
cleanup() {
  if [[ -n "$wrk_pid" ]]; then kill "$wrk_pid" 2>/dev/null || true; fi
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
  fi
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


bench_path() {
  local path="$1" url="$base$1" out rps p50 p75 p90 p99 bad errors est opened
  timeout 30 wrk -t"$threads" -c"$connections" -d3s "$url" >/dev/null
  local rows="$work/rows"
  : >"$rows"
  echo "GET $path   wrk -t$threads -c$connections -d${duration}s --latency $url"
  printf '  %-6s %10s %9s %9s %9s %9s %8s %8s %9s\n' round req/s p50_ms p75_ms p90_ms p99_ms non2xx est_mid accepted
  for ((r = 1; r <= rounds; r++)); do
    out="$work/wrk-$r.txt"
    local opens_before
    opens_before="$(passive_opens)"
    timeout $((duration + 20)) wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url" >"$out" &
    wrk_pid=$!
    sleep $((duration / 2))
    est="$(ss -Htn state established "( sport = :$port )" | wc -l)"
    wait "$wrk_pid"
    wrk_pid=""
    opened=$(($(passive_opens) - opens_before))
    rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
    p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")"
    p75="$(to_ms "$(awk '$1 == "75%" { print $2 }' "$out")")"
    p90="$(to_ms "$(awk '$1 == "90%" { print $2 }' "$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")"
    bad="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")"
    errors="$(grep -m1 'Socket errors' "$out" || true)"
    printf '  %-6s %10s %9s %9s %9s %9s %8s %8s %9s\n' "$r" "$rps" "$p50" "$p75" "$p90" "$p99" "${bad:-0}" "$est" "$opened"
    [[ -z "$errors" ]] || echo "         $errors"
    echo "$rps $p50 $p75 $p90 $p99" >>"$rows"
  done
  printf '  %-6s %10s %9s %9s %9s %9s\n' median \
    "$(cut -d' ' -f1 "$rows" | median)" "$(cut -d' ' -f2 "$rows" | median)" \
    "$(cut -d' ' -f3 "$rows" | median)" "$(cut -d' ' -f4 "$rows" | median)" \
    "$(cut -d' ' -f5 "$rows" | median)"
  echo
}

echo "nimbrel-server on $base ($(nproc) cores, shared by wrk and the server;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo
bench_path /api/health
bench_path /api/settings
# /api/status is tracked too once the server answers it; until then it is skipped.
status_code="$(curl -s -o /dev/null -w '%{http_code}' "$base/api/status")"
if [[ "$status_code" == 200 ]]; then
  bench_path /api/status
else
  echo "GET /api/status answered $status_code: skipped"
  echo
fi
echo "server threads at the end: $(awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status")," \
  "VmRSS $(awk '/^VmRSS:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")"
