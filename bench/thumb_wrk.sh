#!/usr/bin/env bash
# Thumbnail cache hits: keep-alive throughput of nimbrel-server's /api/thumb for a cached 60 KB
# image, against nginx serving the same file, as a ratio of medians measured in one run.
#
#   bench/thumb_wrk.sh [ROUNDS]        (default 3; each round is a 10 s wrk run on each server)
#
# Starts the fake pixiv service (tests/fakes, HTTPS on a free loopback port) with originals of the
# synthetic works padded to 61,440 bytes, and build/bin/nimbrel-server with a fresh DATA_DIR,
# proxy off, rate_limit 0 and retries 0. It asks the server for work 180000001 and requests
#   /api/thumb?url=<that work's original image on the fake's image host>
# once, which fetches the image and writes it to DATA_DIR/cache/thumb. nginx (Debian nginx-light)
# then serves a copy of that cached file on another free loopback port, from a temporary prefix
# with a generated configuration: 2 worker processes, access_log off, sendfile on, the same
# request path and query as the server (/api/thumb?url=...) and the same
# "Cache-Control: public, max-age=86400" header, keep-alive without a request limit (the server
# allows 1,000,000 requests per connection; nginx's default would reconnect every 1,000).
# After a 3 s warm-up of each, the rounds alternate server, nginx, server, nginx, ... with
#   wrk -t2 -c32 -d10s --latency URL
# so both see the same machine load. Prints each round, the medians and the ratio of median
# requests/s server/nginx. At the end the fake must have served the image exactly once: every
# request of the runs was a cache hit.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
server="$root/build/bin/nimbrel-server"
rounds="${1:-3}"
threads=2
connections=32
duration=10
image_bytes=61440
work_id=180000001

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
command -v timeout >/dev/null || missing+=(coreutils)
command -v openssl >/dev/null || missing+=(openssl)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || missing+=(nginx-light)
[[ -x /usr/bin/python3 ]] || missing+=(python3)
if ((${#missing[@]})); then
  echo "thumb_wrk.sh: missing Debian packages: ${missing[*]} — apt-get install -y ${missing[*]}" >&2
  exit 2
fi
if [[ ! -x "$server" ]]; then
  echo "thumb_wrk.sh: $server not found; build first (cmake -S . -B build -G Ninja && ninja -C build)" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-bench-thumb.XXXXXX")"
server_pid=""
fake_pid=""
nginx_pid=""
wrk_pid=""
cleanup() {
  if [[ -n "$wrk_pid" ]]; then kill "$wrk_pid" 2>/dev/null || true; fi
  stop_pid "$server_pid"
  stop_pid "$nginx_pid" # the nginx master; its workers leave with it
  stop_pid "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

nginx_port="$(free_port)"
cd "$root"
start_fake "$work"
fcurl() { curl -sS --max-time 10 --cacert "$fake_ca" "$@"; }
fcurl -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"synthetic_image_bytes\": $image_bytes}" "$fake_control/config"
start_server "$work"

# The work's original image (pages[0].url): the one padded to image_bytes.
image_url="$(curl -sSf --max-time 20 "$base/api/illust?id=$work_id" | json_field '["pages"][0]["url"]')"
query="url=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$image_url")"
path="/api/thumb?$query"

# Fill the cache with one request, then check the cached file.
fill="$(curl -sS --max-time 30 -o "$work/fill.jpg" -w '%{http_code} %{size_download}' "$base$path")"
[[ "$fill" == "200 $image_bytes" ]] || { echo "thumb_wrk.sh: filling the cache answered '$fill', not '200 $image_bytes'" >&2; exit 1; }
cached=("$work"/data/cache/thumb/*)
[[ ${#cached[@]} == 1 && -f "${cached[0]}" ]] || { echo "thumb_wrk.sh: expected one file in DATA_DIR/cache/thumb, found: ${cached[*]}" >&2; exit 1; }
cached_size="$(stat -c %s "${cached[0]}")"
[[ "$cached_size" == "$image_bytes" ]] || { echo "thumb_wrk.sh: cached file has $cached_size bytes, not $image_bytes" >&2; exit 1; }
cmp -s "${cached[0]}" "$work/fill.jpg" || { echo "thumb_wrk.sh: the reply differs from the cached file" >&2; exit 1; }

chmod 711 "$work"
start_nginx "$work/nginx" "$nginx_port" "${cached[0]}" '
    location = /api/thumb {
      default_type image/jpeg;
      add_header Cache-Control "public, max-age=86400";
      try_files /thumb.jpg =404;
    }' "$path"
for b in "$base" "$nginx_base"; do
  got="$(curl -sS --max-time 10 -o "$work/check.jpg" -D "$work/check.hdr" -w '%{http_code} %{size_download}' "$b$path")"
  [[ "$got" == "200 $image_bytes" ]] || { echo "thumb_wrk.sh: $b$path answered '$got'" >&2; exit 1; }
  cmp -s "$work/check.jpg" "${cached[0]}" || { echo "thumb_wrk.sh: $b served other bytes" >&2; exit 1; }
  grep -qi '^cache-control: public, max-age=86400' "$work/check.hdr" || { echo "thumb_wrk.sh: $b lacks the Cache-Control header" >&2; exit 1; }
done


echo "thumbnail cache hit: ${image_bytes}-byte JPEG (work $work_id's original, cached as $(basename "${cached[0]}"))"
echo "nimbrel-server $base and nginx $("$nginx_bin" -v 2>&1 | sed 's/.*version: //') $nginx_base" \
  "($(nproc) cores, shared by wrk and the servers; load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  wrk -t$threads -c$connections -d${duration}s --latency http://127.0.0.1:PORT$path"
echo
timeout 30 wrk -t"$threads" -c"$connections" -d3s "$base$path" >/dev/null
timeout 30 wrk -t"$threads" -c"$connections" -d3s "$nginx_base$path" >/dev/null
: >"$work/rows-server"
: >"$work/rows-nginx"
printf '  %-7s %-6s %10s %9s %9s %9s %9s %8s %9s\n' server round req/s p50_ms p75_ms p90_ms p99_ms non2xx accepted
for ((r = 1; r <= rounds; r++)); do
  wrk_round server "$base$path" "$r"
  wrk_round nginx "$nginx_base$path" "$r"
done
wrk_medians server nginx
s="$(cut -d' ' -f1 "$work/rows-server" | median)"
n="$(cut -d' ' -f1 "$work/rows-nginx" | median)"
echo
awk -v s="$s" -v n="$n" 'BEGIN { printf "ratio of median req/s server/nginx: %.2f (target at least 0.8)\n", s / n }'

fetched="$(fcurl "$fake_control/requests?path_prefix=/img-original" | json_field '["total"]')"
echo "image fetched from the fake service: $fetched time(s) (1 = every request of the runs was a cache hit)"
echo "server threads at the end: $(awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status")," \
  "VmRSS $(awk '/^VmRSS:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
