#!/usr/bin/env bash
# The cost of the option write_xmp (写入图片元数据) per downloaded image.
#
#   bench/xmp_cost.sh [ROUNDS] [WORKS]      (defaults 5 and 20)
#
# 1. Per image, in process (build/bin/nimbrel-bench-xmp, bench/xmp_bench.cpp): the steps the option
#    adds to a download (read the downloaded file, embed_xmp, write the result through a flushed
#    temporary file and a rename), median of ROUNDS, for a photo-like JPEG (3200 × 2400, ~3.5 MB),
#    PNG (1600 × 1200, ~2.9 MB) and WebP (3200 × 2400, ~3.4 MB) that FFmpeg makes here (testsrc2
#    with noise, so the files do not compress away), beside the plain write a download already
#    makes of the same bytes.
# 2. End to end: a task of WORKS of the fake service's benchmark works (three JPEG pages each,
#    padded to 3 MB) with write_xmp off and on, rounds alternating, 3 threads, rate_limit 0; the
#    difference of the median wall times divided by the number of pages.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-5}"
works="${2:-20}"
driver="$root/build/bin/nimbrel-bench-xmp"
image_bytes=$((3 * 1024 * 1024))

for tool in curl ss ffmpeg; do
  command -v "$tool" >/dev/null || { echo "xmp_cost.sh: $tool is missing" >&2; exit 2; }
done
[[ -x "$driver" && -x "$root/build/bin/nimbrel-server" ]] ||
  { echo "xmp_cost.sh: build first (ninja -C build nimbrel-server nimbrel-bench-xmp)" >&2; exit 2; }
((rounds >= 1 && rounds <= 50 && works >= 1 && works <= 200)) || { echo "xmp_cost.sh: ROUNDS 1..50, WORKS 1..200" >&2; exit 2; }

bench_workdir xmp
cd "$root"

echo "== per image, in process (median of $rounds)"
mkdir -p "$work/img" "$work/out"
ffmpeg -v error -f lavfi -i "testsrc2=s=3200x2400,noise=alls=25:allf=u" -frames:v 1 -q:v 2 "$work/img/photo.jpg"
ffmpeg -v error -f lavfi -i "testsrc2=s=1600x1200,noise=alls=12:allf=u" -frames:v 1 "$work/img/photo.png"
ffmpeg -v error -f lavfi -i "testsrc2=s=3200x2400,noise=alls=25:allf=u" -frames:v 1 -c:v libwebp -quality 90 \
  "$work/img/photo.webp"
"$driver" "$rounds" "$work/out" "$work/img/photo.jpg" "$work/img/photo.png" "$work/img/photo.webp"

echo "== end to end: $works works × 3 JPEG pages of $image_bytes bytes, write_xmp off and on"
start_fake "$work"
curl -sS --max-time 20 --cacert "$fake_ca" -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"synthetic_image_bytes\": $image_bytes}" "$fake_control/config"
start_server "$work"
works_json="$(for i in $(seq 0 $((works - 1))); do printf '{"id":"%s","type":0},' "$((181000001 + i))"; done)"
task_body() {  # subfolder, write_xmp
  printf '{"works":[%s],"options":{"subdir":"%s","naming_rule":"{id}","threads":3,"skip_downloaded":false,"overwrite":true,"write_xmp":%s}}' \
    "${works_json%,}" "$1" "$2"
}
# Warm-up: the fake makes each padded JPEG once.
run_task "$(task_body warm false)" >/dev/null
declare -a off on
for r in $(seq "$rounds"); do
  for mode in false true; do
    task="$(run_task "$(task_body "r$r-$mode" "$mode")")"
    seconds="$(json_field '["bench_seconds"]' <<<"$task")"
    success="$(json_field '["success"]' <<<"$task")"
    [[ "$success" == "$works" ]] || { echo "xmp_cost.sh: round $r ($mode) had $success of $works works" >&2; exit 1; }
    echo "round $r write_xmp=$mode: $seconds s"
    if [[ $mode == false ]]; then off+=("$seconds"); else on+=("$seconds"); fi
  done
done
off_median="$(printf '%s\n' "${off[@]}" | median)"
on_median="$(printf '%s\n' "${on[@]}" | median)"
pages=$((works * 3))
awk -v off="$off_median" -v on="$on_median" -v n="$pages" 'BEGIN {
  printf "median off %.3f s, on %.3f s, ratio %.3f; added per image %.1f ms (%d images)\n",
    off, on, on / off, (on - off) * 1000 / n, n }'
# Every file of the last round carries the packet.
grep -a -c "nimbrel.invalid/ns/pixiv" "$work"/dl/r"$rounds"-true/*.jpg | awk -F: '$2 == 0 { bad++ } END { if (bad) { print "files without XMP: " bad; exit 1 } }'
