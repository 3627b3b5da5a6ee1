#!/usr/bin/env bash
# What packing comic archives adds to a download: one task of 200 works × 3 pages (about 200 KB
# each) from the fake pixiv service, rate_limit 0 and 6 threads, run with make_cbz off, with the
# archive beside the pages, and with only the archive kept, in rounds of turning order; medians and
# ratios against "off", and the server's peak RSS.
#
#   bench/cbz_cost.sh [ROUNDS]     (default 3)
#
# The works are the fake's benchmark works 181000001–181000200 (three synthetic JPEG pages each,
# padded to 204,800 bytes), so every work is packed: 200 archives of about 600 KB per round.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-3}"
[[ -x "$root/build/bin/nimbrel-server" ]] || { echo "cbz_cost.sh: build first (./test.sh)" >&2; exit 2; }

bench_workdir cbz
cd "$root"
start_fake "$work"
curl -sS --max-time 20 --cacert "$fake_ca" -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"synthetic_image_bytes": 204800}' "$fake_control/config"
start_server "$work"

works_json="$(for i in $(seq 0 199); do printf '{"id":"%s","type":0},' "$((181000001 + i))"; done)"
works_json="[${works_json%,}]"
declare -A switches=([off]='' [beside]=',"make_cbz":true' [only]=',"make_cbz":true,"cbz_only":true')
declare -A expected=([off]=600 [beside]=800 [only]=200)  # files on disk after a round

run_round() {  # mode round
  local mode="$1" round="$2" task status files seconds
  task="$(run_task "{\"name\":\"$mode $round\",\"works\":$works_json,\"options\":{\"subdir\":\"$mode-$round\",\"naming_rule\":\"{id}\",\"threads\":6,\"skip_downloaded\":false${switches[$mode]}}}")"
  status="$(json_field '["status"]' <<<"$task")"
  seconds="$(json_field '["bench_seconds"]' <<<"$task")"
  files="$(find "$work/dl/$mode-$round" -type f | wc -l)"
  [[ "$status" == completed && "$files" == "${expected[$mode]}" ]] ||
    { echo "cbz_cost.sh: $mode ended $status with $files files" >&2; exit 1; }
  echo "$seconds" >>"$work/$mode.times"
  printf '%-8s %-6s %10s\n' "$mode" "$round" "$seconds"
  rm -rf "${work:?}/dl/$mode-$round"
}

# Warm-up: the fake makes every padded JPEG once.
run_task "{\"name\":\"warm\",\"works\":$works_json,\"options\":{\"subdir\":\"warm\",\"naming_rule\":\"{id}\",\"threads\":6,\"skip_downloaded\":false}}" >/dev/null
rm -rf "$work/dl/warm"

printf '%-8s %-6s %10s\n' mode round seconds
# The order turns each round, so that no mode always follows the same one (the writes of a round
# are still being flushed while the next runs).
modes=(off beside only)
for r in $(seq "$rounds"); do
  for k in 0 1 2; do run_round "${modes[$(((r + k) % 3))]}" "$r"; done
done
off="$(median <"$work/off.times")"
for mode in off beside only; do
  m="$(median <"$work/$mode.times")"
  awk -v m="$m" -v o="$off" -v n="$mode" 'BEGIN { printf "%-8s median %8.3f s  ratio to off %.2f\n", n, m, m / o }'
done
echo "server VmHWM (peak RSS) over the run: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$server_pid/status"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
