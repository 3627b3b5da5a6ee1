#!/usr/bin/env bash
# Peak memory of the server while one 200 MiB file downloads: the fake's benchmark work 181999999,
# whose only page is /__big/209715200.jpg (generated and streamed in 64 KiB chunks). Prints the
# server's VmHWM (peak resident set) before the task and after it, and the file's size.
#
#   bench/download_peak_rss.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
[[ -x "$root/build/bin/nimbrel-server" ]] || { echo "download_peak_rss.sh: build first" >&2; exit 2; }

bench_workdir rss
cd "$root"

start_fake "$work"
start_server "$work"
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status"; }
before="$(hwm)"
start=$(date +%s.%N)
task="$(run_task '{"name":"big","works":[{"id":"181999999","type":0}],"options":{"naming_rule":"{id}","skip_downloaded":false}}')"
end=$(date +%s.%N)
after="$(hwm)"
status="$(json_field '["status"]' <<<"$task")"
size="$(stat -c %s "$work/dl/181999999.jpg" 2>/dev/null || echo 0)"
[[ "$status" == completed && "$size" == 209715200 ]] || { echo "download_peak_rss.sh: task ended $status, file $size bytes" >&2; exit 1; }
awk -v b="$before" -v a="$after" -v s="$start" -v e="$end" -v n="$size" 'BEGIN {
  printf "file: %d bytes in %.1f s (%.0f MiB/s)\n", n, e - s, n / 1048576 / (e - s);
  printf "server VmHWM before the task: %.1f MiB, after it: %.1f MiB (target under 64 MB)\n", b / 1024, a / 1024 }'
