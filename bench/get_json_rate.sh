#!/usr/bin/env bash
# Requests per second of PixivClient::get_json against the fake pixiv service, against plain curl
# fetching the same URL the same way, as a ratio of medians measured in one run.
#
#   bench/get_json_rate.sh [REQUESTS] [ROUNDS]      (defaults 200 and 3)
#
# Needs build/bin/nimbrel-bench-get-json (bench/get_json_bench.cpp, built with the default
# NIMBREL_BENCH=ON). Starts the fake pixiv service (tests/fakes, HTTPS, Python) on a free loopback
# port; both clients talk to that one service, alternating round by round (ours, curl, ours, ...),
# so both see the same server and the same machine load. Each round makes REQUESTS sequential
# requests of
#   GET <origin>/ajax/illust/110000002?lang=zh
# in one process:
#   ours - nimbrel-bench-get-json REQUESTS 1: PixivClient::get_json with proxy off, rate_limit 0,
#          retries 0 (each call a new connection and a full TLS handshake, gzip decoded, JSON
#          parsed and its envelope checked);
#   curl - one curl process reading REQUESTS URLs from a config file (-K), with the client's
#          headers (User-Agent, Referer, Accept-Language, Accept-Encoding: gzip, Accept), HTTP/1.1,
#          the body gzip-decoded (--compressed) to /dev/null, "Connection: close" so no connection
#          is reused, and --no-sessionid so no TLS session is resumed: a new connection and a full
#          handshake per request, as ours, without paying a process start per request.
# Then one informative round of each with 4 threads (curl: -Z --parallel-max 4). Prints each
# round, the medians and the ratio ours/curl of the sequential rounds.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
driver="$root/build/bin/nimbrel-bench-get-json"
requests="${1:-200}"
rounds="${2:-3}"
api_path=/ajax/illust/110000002
user_agent='Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36'

missing=()
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
command -v timeout >/dev/null || missing+=(coreutils)
command -v openssl >/dev/null || missing+=(openssl)
[[ -x /usr/bin/python3 ]] || missing+=(python3)
if ((${#missing[@]})); then
  echo "get_json_rate.sh: missing Debian packages: ${missing[*]} — apt-get install -y ${missing[*]}" >&2
  exit 2
fi
if [[ ! -x "$driver" ]]; then
  echo "get_json_rate.sh: $driver not found; build first (cmake -S . -B build -G Ninja && ninja -C build nimbrel-bench-get-json)" >&2
  exit 2
fi
if ((requests < 1 || requests > 100000 || rounds < 1 || rounds > 50)); then
  echo "get_json_rate.sh: REQUESTS must be 1..100000 and ROUNDS 1..50" >&2
  exit 2
fi

bench_workdir getjson



# A private copy of the driver, so a rebuild during the runs cannot change it.
cp "$driver" "$work/nimbrel-bench-get-json"
driver="$work/nimbrel-bench-get-json"
cd "$root"

start_fake "$work"
origin="$fake_origin"
images="$fake_images"
ca="$fake_ca"
url="$origin$api_path?lang=zh"
mkdir -p "$work/data" "$work/dl"

# curl's config: the options once, then one url/output pair per request.
make_config() {
  {
    echo 'silent'
    echo 'show-error'
    echo 'http1.1'
    echo 'compressed'
    echo 'no-sessionid'
    echo "cacert = \"$ca\""
    echo "header = \"User-Agent: $user_agent\""
    echo "header = \"Referer: $origin/\""
    echo 'header = "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8,ja;q=0.7"'
    echo 'header = "Accept-Encoding: gzip"'
    echo 'header = "Accept: application/json, text/plain, */*"'
    echo 'header = "Connection: close"'
    echo 'write-out = "%{http_code}\n"'
    for ((i = 0; i < $1; i++)); do
      echo "url = \"$url\""
      echo 'output = "/dev/null"'
    done
  } >"$2"
}
make_config "$requests" "$work/curl.cfg"
make_config 5 "$work/warm.cfg"

now() { date +%s.%N; }
# ours THREADS: prints requests/s.
ours() {
  local line
  line="$(PIXIV_ORIGIN="$origin" PIXIV_IMAGE_HOSTS="$images" SSL_CERT_FILE="$ca" \
    DATA_DIR="$work/data" DOWNLOAD_ROOT="$work/dl" HOST=127.0.0.1 \
    timeout 300 "$driver" "$requests" "$1" "$api_path")" || {
    echo "get_json_rate.sh: the driver failed: $line" >&2
    exit 1
  }
  sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$line"
}
# viacurl EXTRA...: prints requests/s; every reply must be a 200.
viacurl() {
  local t0 t1 ok
  t0="$(now)"
  timeout 300 curl -K "$work/curl.cfg" "$@" >"$work/codes" 2>"$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
  t1="$(now)"
  ok="$(grep -c '^200$' "$work/codes" || true)"
  [[ "$ok" == "$requests" ]] || { echo "get_json_rate.sh: curl got $ok of $requests replies with 200" >&2; exit 1; }
  awk -v n="$requests" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }'
}

echo "GET $url"
echo "fake pixiv service (Python, one process) at $origin; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$requests sequential requests per round, a new connection and TLS handshake each"
echo
# Warm-up: both clients, a few requests each (the driver always makes 5 untimed calls first).
timeout 60 curl -K "$work/warm.cfg" >/dev/null
: >"$work/ours"
: >"$work/curl"
printf '  %-6s %12s %12s\n' round ours_req/s curl_req/s
for ((r = 1; r <= rounds; r++)); do
  a="$(ours 1)"
  b="$(viacurl)"
  printf '  %-6s %12s %12s\n' "$r" "$a" "$b"
  echo "$a" >>"$work/ours"
  echo "$b" >>"$work/curl"
done
mo="$(median <"$work/ours")"
mc="$(median <"$work/curl")"
printf '  %-6s %12s %12s\n' median "$mo" "$mc"
awk -v o="$mo" -v c="$mc" 'BEGIN { printf "ratio of median req/s ours/curl: %.2f (target at least 0.8)\n", o / c }'
echo
echo "4 at a time (informative, one round each):"
a="$(ours 4)"
b="$(viacurl -Z --parallel-max 4)"
printf '  ours %s req/s, curl -Z --parallel-max 4 %s req/s, ratio %s\n' "$a" "$b" \
  "$(awk -v o="$a" -v c="$b" 'BEGIN { printf "%.2f", o / c }')"
echo
echo "requests the fake service answered: $(curl -sS --max-time 10 --cacert "$ca" "$origin/__control/requests?path_prefix=$api_path" | json_field '["total"]')" \
  "(expected $((2 * (rounds + 1) * requests + 5 * (rounds + 1) + 5)))"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
