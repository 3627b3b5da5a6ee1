# Helpers shared by the benchmark scripts, which source it.

# A loopback port nobody listens on and no socket uses; prints it, or fails after 100 tries.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if [[ -z "$(ss -Htan "( sport = :$p or dport = :$p )")" ]]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Converts a wrk latency such as 512.00us, 1.23ms or 2.00s to milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0;
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000;
    printf "%.3f", v }'
}

# TCP connections accepted by this machine so far (Tcp PassiveOpens of /proc/net/snmp). The delta
# over a run is the number of connections wrk opened when keep-alive holds, and thousands when the
# server closes connections after a few requests.
passive_opens() {
  awk '$1 == "Tcp:" { if (!n) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") c = i; n = 1 } else print $c }' /proc/net/snmp
}

# Median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A field of the JSON line on standard input, e.g. json_field '["env"]["SSL_CERT_FILE"]'.
json_field() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.stdin.readline()); print(eval("d" + sys.argv[1]))' "$1"; }

# Ends a process: SIGTERM, up to 5 s, then SIGKILL. Quiet when it is already gone.
stop_pid() {
  local pid="$1"
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

# Starts the fake pixiv service (HTTPS, test CA in $1/ca) on a free port and sets fake_pid,
# fake_origin, fake_images, fake_ca and fake_control. Run from the repository root.
start_fake() {
  local dir="$1" port
  port="$(free_port)"
  /usr/bin/python3 -m tests.fakes.pixiv_service --port "$port" --ca-dir "$dir/ca" \
    >"$dir/fake.out" 2>"$dir/fake.err" </dev/null &
  fake_pid=$!
  for _ in $(seq 300); do
    [[ -s "$dir/fake.out" ]] && break
    kill -0 "$fake_pid" 2>/dev/null || { echo "fake service exited:" >&2; cat "$dir/fake.err" >&2; return 1; }
    sleep 0.05
  done
  [[ -s "$dir/fake.out" ]] || { echo "fake service did not start in 15 s" >&2; return 1; }
  fake_origin="$(json_field '["origin"]' <"$dir/fake.out")"
  fake_images="$(json_field '["env"]["PIXIV_IMAGE_HOSTS"]' <"$dir/fake.out")"
  fake_ca="$(json_field '["env"]["SSL_CERT_FILE"]' <"$dir/fake.out")"
  fake_control="$fake_origin/__control"
}

# Starts a private copy of build/bin/nimbrel-server (so a rebuild cannot change what is measured)
# pointed at the fake service, with DATA_DIR $1/data and DOWNLOAD_ROOT $1/dl, waits for it to be
# healthy, turns the proxy off with no pacing and no retries, logs in with the fake's session (the
# front end's pixiv views open with the first run's welcome box until a cookie is saved), and sets
# server_pid and base. The front end served is the checkout's web/, or the folder $WEB names
# (another version's, to compare).
start_server() {
  local dir="$1" root port
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  mkdir -p "$dir/data" "$dir/dl" "$dir/bin"
  cp "$root/build/bin/nimbrel-server" "$dir/bin/nimbrel-server"
  ln -sfn "${WEB:-$root/web}" "$dir/bin/web"
  port="$(free_port)"
  PIXIV_ORIGIN="$fake_origin" PIXIV_IMAGE_HOSTS="$fake_images" SSL_CERT_FILE="$fake_ca" \
    DATA_DIR="$dir/data" DOWNLOAD_ROOT="$dir/dl" HOST=127.0.0.1 PORT="$port" \
    "$dir/bin/nimbrel-server" >"$dir/server.log" 2>&1 </dev/null &
  server_pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 1000); do
    curl -sf -o /dev/null --max-time 2 "$base/api/health" && break
    kill -0 "$server_pid" 2>/dev/null || { echo "server exited:" >&2; cat "$dir/server.log" >&2; return 1; }
    sleep 0.01
  done
  curl -sSf --max-time 10 -o /dev/null -X PUT -H 'Content-Type: application/json' \
    -d '{"proxy_enabled": false, "rate_limit": 0, "retries": 0, "cookie": "valid-session"}' "$base/api/settings"
}

# Posts a task of the given JSON body and waits until it has ended; prints its final record with
# the field "bench_seconds" added: the wall time from the POST until the poll that saw it end.
# One interpreter does the POST and the polling over one kept-alive connection, started before the
# clock runs: a poll that forks processes would take, on two cores, CPU from the server and the fake
# service it is timing.
run_task() {
  /usr/bin/python3 - "$base" "$1" <<'PY'
import http.client, json, sys, time
from urllib.parse import urlsplit
base, body = urlsplit(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection(base.hostname, base.port, timeout=60)
def call(method, path, payload=None):
    conn.request(method, path, payload, {"Content-Type": "application/json"} if payload else {})
    reply = conn.getresponse()
    data = reply.read()
    if reply.status != 200:
        sys.exit(f"run_task: {method} {path} answered {reply.status}: {data[:300]!r}")
    return json.loads(data)
start = time.monotonic()
task_id = call("POST", "/api/tasks", body.encode())["task"]["id"]
while True:
    task = call("GET", f"/api/tasks/{task_id}?limit=1")["task"]
    if task["status"] in ("completed", "partial", "failed", "cancelled"):
        break
    time.sleep(0.02)
task["bench_seconds"] = round(time.monotonic() - start, 3)
print(json.dumps(task))
PY
}

# A fresh work folder in $work for a script that starts the fake service and the server; both are
# stopped and the folder removed when the script ends, however it ends.
bench_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-bench-$1.XXXXXX")"
  fake_pid=""
  server_pid=""
  trap 'stop_pid "$server_pid"; stop_pid "$fake_pid"; rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Starts nginx (Debian nginx-light) as the reference static server: its own prefix $1 (made here),
# listening on 127.0.0.1:$2, with the file $3 copied into its root as thumb.jpg (or "" for none)
# and the location blocks $4; waits until it answers the path $5. Keep-alive as the server keeps it (1,000,000 requests per
# connection; nginx's default would reconnect every 1,000). Sets nginx_pid, nginx_bin and
# nginx_base. Run as
# root, nginx's workers drop to "nobody": the folders above $1 must be searchable.
start_nginx() {
  local dir="$1" port="$2" file="$3" locations="$4" ready_path="$5"
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  mkdir -p "$dir/html" "$dir/logs" "$dir/tmp"
  chmod 711 "$dir"
  chmod 755 "$dir/html"
  if [[ -n "$file" ]]; then
    cp "$file" "$dir/html/thumb.jpg"
    chmod 644 "$dir/html/thumb.jpg"
  fi
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
pid $dir/logs/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
  types { image/jpeg jpg; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 30s;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/html;
$locations
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" >"$dir/logs/stdout.log" 2>&1 </dev/null &
  nginx_pid=$!
  nginx_base="http://127.0.0.1:$port"
  for _ in $(seq 500); do
    curl -sf -o /dev/null --max-time 2 "$nginx_base$ready_path" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx exited:" >&2; cat "$dir/logs/"*.log >&2; return 1; }
    sleep 0.01
  done
  echo "nginx did not answer $ready_path" >&2
  return 1
}

# One wrk round: wrk_round NAME URL ROUND with $threads, $connections and $duration; prints its
# row (requests/s, latency percentiles, non-2xx replies, connections accepted) and appends
# "rps p50 p75 p90 p99" to $work/rows-NAME. Sets wrk_pid while wrk runs, for the caller's cleanup.
wrk_round() {
  local name="$1" url="$2" r="$3" out="$work/wrk-$1-$3.txt" opens_before opened rps p50 p75 p90 p99 bad errors
  opens_before="$(passive_opens)"
  timeout $((duration + 20)) wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url" >"$out" &
  wrk_pid=$!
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
  printf '  %-7s %-6s %10s %9s %9s %9s %9s %8s %9s\n' "$name" "$r" "$rps" "$p50" "$p75" "$p90" "$p99" "${bad:-0}" "$opened"
  [[ -z "$errors" ]] || echo "                 $errors"
  echo "$rps $p50 $p75 $p90 $p99" >>"$work/rows-$name"
}

# The medians of the rows of wrk_round for each NAME given, then the ratio of the first two's
# requests/s medians.
wrk_medians() {
  local name
  for name in "$@"; do
    printf '  %-7s %-6s %10s %9s %9s %9s %9s\n' "$name" median \
      "$(cut -d' ' -f1 "$work/rows-$name" | median)" "$(cut -d' ' -f2 "$work/rows-$name" | median)" \
      "$(cut -d' ' -f3 "$work/rows-$name" | median)" "$(cut -d' ' -f4 "$work/rows-$name" | median)" \
      "$(cut -d' ' -f5 "$work/rows-$name" | median)"
  done
}
