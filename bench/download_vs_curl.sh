#!/usr/bin/env bash
# The download pipeline: one task of 200 works × 3 pages (about 200 KB each) from the fake pixiv
# service, rate_limit 0 and 6 threads, against curl fetching the same 600 files 6 at a time, as a
# ratio of median wall times measured in alternating rounds.
#
#   bench/download_vs_curl.sh [ROUNDS]     (default 3)
#
# The works are the fake's benchmark works 181000001–181000200 (three synthetic JPEG pages each,
# padded to 204,800 bytes through the fake's synthetic_image_bytes). The server's time runs from
# the POST of the task (works given as records, so nothing is looked up before it is created)
# until its status is "completed"; it includes the 400 JSON requests (details and page lists)
# that the task makes besides the 600 files. curl gets the same 600 image URLs in one process
# with --parallel --parallel-max 6 and "Connection: close", so that, like the server, it opens a
# new TLS connection for every file. Every image is generated once before the rounds (a warm-up
# curl pass), so the fake serves cached bytes to both.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-3}"
image_bytes=204800
threads=6

for tool in curl ss; do
  command -v "$tool" >/dev/null || { echo "download_vs_curl.sh: $tool is missing" >&2; exit 2; }
done
[[ -x "$root/build/bin/nimbrel-server" ]] || { echo "download_vs_curl.sh: build first (./test.sh or tools/build.sh)" >&2; exit 2; }

bench_workdir dl
cd "$root"

start_fake "$work"
fcurl() { curl -sS --max-time 20 --cacert "$fake_ca" "$@"; }
fcurl -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"synthetic_image_bytes\": $image_bytes}" "$fake_control/config"
start_server "$work"

ids=()
for i in $(seq 0 199); do ids+=("$((181000001 + i))"); done

# The 600 original URLs, from the fake's page lists, and a curl configuration fetching them.
for id in "${ids[@]}"; do
  fcurl "$fake_origin/ajax/illust/$id/pages" | /usr/bin/python3 -c '
import json, sys
for page in json.load(sys.stdin)["body"]:
    print(page["urls"]["original"])'
done >"$work/urls.txt"
count="$(wc -l <"$work/urls.txt")"
[[ "$count" == 600 ]] || { echo "download_vs_curl.sh: expected 600 image URLs, got $count" >&2; exit 1; }
make_config() {  # output folder
  local n=0
  while read -r url; do
    n=$((n + 1))
    printf 'url = "%s"\noutput = "%s/%d.jpg"\n' "$url" "$1" "$n"
  done <"$work/urls.txt"
}
curl_round() {  # output folder
  mkdir -p "$1"
  make_config "$1" >"$work/curl.cfg"
  curl -sS --fail --parallel --parallel-max "$threads" --cacert "$fake_ca" -H "Connection: close" \
    -H "Referer: $fake_origin/" -K "$work/curl.cfg"
}
# The same 1000 requests the task makes (each work's detail and page list, then its pages), for a
# like-for-like second figure: the fake service spends more per JSON reply than per image.
for id in "${ids[@]}"; do
  printf 'url = "%s/ajax/illust/%s?lang=zh"\noutput = "/dev/null"\n' "$fake_origin" "$id"
  printf 'url = "%s/ajax/illust/%s/pages?lang=zh"\noutput = "/dev/null"\n' "$fake_origin" "$id"
done >"$work/json.cfg"
curl_all_round() {  # output folder
  mkdir -p "$1"
  { cat "$work/json.cfg"; make_config "$1"; } >"$work/all.cfg"
  curl -sS --fail --parallel --parallel-max "$threads" --compressed --cacert "$fake_ca" -H "Connection: close" \
    -H "Referer: $fake_origin/" -K "$work/all.cfg" 2>/dev/null
}
# Warm-up: the fake makes every padded JPEG once.
curl_round "$work/warm"
rm -rf "$work/warm"

works_json="$(printf '{"id":"%s","type":0},' "${ids[@]}")"
works_json="[${works_json%,}]"

# CPU seconds (user and system, all threads) a process has used so far.
cpu_seconds() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }

# Runs a command, prints its wall time and the CPU the fake service and the server spent meanwhile
# as one row, and appends the wall time to $work/<who>.times. A command that times itself more
# closely leaves its figure in $work/seconds, which then stands for the wall time.
timed() {  # who round command...
  local who="$1" round="$2" start end seconds fake0 server0
  shift 2
  fake0="$(cpu_seconds "$fake_pid")"
  server0="$(cpu_seconds "$server_pid")"
  rm -f "$work/seconds"
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
  [[ -s "$work/seconds" ]] && seconds="$(cat "$work/seconds")"
  echo "$seconds" >>"$work/$who.times"
  printf '%-8s %-6s %10s %10s %10s\n' "$who" "$round" "$seconds" \
    "$(awk -v a="$fake0" -v b="$(cpu_seconds "$fake_pid")" 'BEGIN { printf "%.2f", b - a }')" \
    "$(awk -v a="$server0" -v b="$(cpu_seconds "$server_pid")" 'BEGIN { printf "%.2f", b - a }')"
}

printf '%-8s %-6s %10s %10s %10s\n' who round seconds "fake cpu" "server cpu"
for r in $(seq "$rounds"); do
  # server: the task from its POST to the poll that sees it "completed"; its record is checked
  # afterwards
  server_round() {
    run_task "{\"name\":\"bench $r\",\"works\":$works_json,\"options\":{\"subdir\":\"r$r\",\"naming_rule\":\"{id}\",\"threads\":$threads,\"skip_downloaded\":false}}" >"$work/task.json"
    json_field '["bench_seconds"]' <"$work/task.json" >"$work/seconds"
  }
  timed server "$r" server_round
  status="$(json_field '["status"]' <"$work/task.json")"
  files="$(find "$work/dl/r$r" -type f | wc -l)"
  [[ "$status" == completed && "$files" == 600 ]] || { echo "download_vs_curl.sh: task ended $status with $files files" >&2; exit 1; }
  timed curl "$r" curl_round "$work/curl-$r"
  timed curl-all "$r" curl_all_round "$work/curl-all-$r"
  rm -rf "$work/dl/r$r" "$work/curl-$r" "$work/curl-all-$r"
done
server_median="$(median <"$work/server.times")"
curl_median="$(median <"$work/curl.times")"
all_median="$(median <"$work/curl-all.times")"
printf '%-8s %-6s %10s\n' server median "$server_median" curl median "$curl_median" curl-all median "$all_median"
awk -v s="$server_median" -v c="$curl_median" -v a="$all_median" 'BEGIN {
  printf "ratio of median wall time server/curl (600 files): %.2f (target at most 1.5)\n", s / c;
  printf "ratio of median wall time server/curl (the same 1000 requests): %.2f\n", s / a }'
echo "server VmHWM (peak RSS) over the run: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$server_pid/status"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
