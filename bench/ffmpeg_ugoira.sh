#!/usr/bin/env bash
# One ugoira conversion per format, as the server runs it (tools/ffmpeg-ugoira.sh): 30 JPEG frames
# of 600x600 with durations of 40-100 ms, converted by Debian's /usr/bin/ffmpeg (what the Linux
# server uses today), by tools/ffmpeg-build.sh's Linux build and by its ffmpeg.exe under wine.
#   bench/ffmpeg_ugoira.sh [ROUNDS]     (default 3; median wall time and its CPU time per cell)
# FFMPEG_LINUX and FFMPEG_WIN64 name the builds; without them tools/ffmpeg-build.sh is asked for
# them (which builds what is missing: ~10 min each on 2 cores). wine runs in one prefix with its
# wineserver kept running, as the service tests run it: each conversion still pays wine's process
# start (about 0.3 s here), which Windows does not.
set -euo pipefail
rounds=${1:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/ffmpeg-ugoira.sh"
source "$root/bench/lib.sh"
for tool in ffmpeg wine; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages ffmpeg, wine)" >&2; exit 1; }
done
TIMEFORMAT='%R %U %S' # bash's time: wall, then the CPU time of the processes it waited for
linux=${FFMPEG_LINUX:-$("$root/tools/ffmpeg-build.sh" --target linux | tail -1)}
win64=${FFMPEG_WIN64:-$("$root/tools/ffmpeg-build.sh" --target win64 | tail -1)}

out=$(mktemp -d)
trap 'wineserver -k 2>/dev/null; rm -rf "$out"' EXIT
wine_ready "$out/wine"
wineserver -w # the one wineboot started, then one that stays
wineserver -p

mkdir "$out/frames"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=600x600:r=25 -frames:v 30 -q:v 3 \
  "$out/frames/%06d.jpg"
entries=()
for i in $(seq 0 29); do
  entries+=("$(printf '0.%03d' $((40 + i * 2))):$out/frames/$(printf '%06d' $((i + 1))).jpg")
done
declare -A list=([debian]=$out/linux.txt [linux]=$out/linux.txt [wine]=$out/wine.txt)
declare -A program=([debian]=/usr/bin/ffmpeg [linux]=$linux [wine]=$win64)
write_frame_list "$linux" "$out/linux.txt" "${entries[@]}"
write_frame_list "$win64" "$out/wine.txt" "${entries[@]}"

# Untimed, once each: the programs and wine's libraries into the page cache.
for who in debian linux wine; do
  convert_ugoira "${program[$who]}" "${list[$who]}" "$out/warm.mp4" mp4 23
done
echo "frames: 30 JPEG 600x600, $(du -cb "$out"/frames/*.jpg | tail -1 | cut -f1) bytes; rounds: $rounds"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s' format
for who in debian linux wine; do printf ' %-22s' "$who wall (cpu) s"; done
printf ' %s\n' "sizes (debian/linux/wine)"
for format in "${ugoira_formats[@]}"; do
  declare -A wall=() cpu=() size=()
  for _ in $(seq "$rounds"); do
    for who in debian linux wine; do
      dest=$out/$who.$format
      : >"$dest"
      { time convert_ugoira "${program[$who]}" "${list[$who]}" "$dest" "$format" 23 2>"$out/err"; } 2>"$out/time"
      read -r e u s <"$out/time"
      wall[$who]+="$e "
      cpu[$who]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
      size[$who]=$(stat -c %s "$dest")
    done
  done
  printf '%-5s' "$format"
  for who in debian linux wine; do
    printf ' %-22s' "$(tr ' ' '\n' <<<"${wall[$who]}" | grep . | median) ($(tr ' ' '\n' <<<"${cpu[$who]}" | grep . | median))"
  done
  printf ' %s/%s/%s\n' "${size[debian]}" "${size[linux]}" "${size[wine]}"
  unset wall cpu size
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
