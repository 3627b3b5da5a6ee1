#!/usr/bin/env bash
# Converts a few frames to every ugoira format with an ffmpeg (an .exe runs under wine, with the
# Windows paths the server gives it) and reads each result back with Debian's ffprobe, or webpmux
# for animated WebP, which Debian's FFmpeg 5.1 cannot decode. Debian's ffmpeg converts the same
# list as the reference: the concat demuxer snaps durations to the output's frame rate, so the frame
# count to expect is the one it gets, not the number of frames in the list.
#   tools/ffmpeg-check.sh path/to/ffmpeg[.exe]
# Needs ffmpeg, webp and, for an .exe, wine (tools/ffmpeg-build.sh --check installs them).
set -euo pipefail
[[ $# -eq 1 && -x $1 ]] || { echo "usage: $0 path/to/ffmpeg[.exe]" >&2; exit 2; }
candidate=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/ffmpeg-ugoira.sh"

out=$(mktemp -d)
cleanup() {
  [[ -n ${WINEPREFIX:-} ]] && WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
[[ $candidate == *.exe ]] && wine_ready "$out/wine"

# Frames of an odd size, so that the even-size scale matters, in distinct colours and for distinct
# durations, in a folder whose name is not ASCII and has a quote, as a user's folder may well
# have. Noise gives them the size of real frames (tens of kilobytes) rather than a few hundred bytes.
frames="$out/帧 it's frames"
mkdir -p "$frames"
colours=(red lime blue yellow)
durations=(0.1000 0.2500 0.0500 0.4000)
for kind in jpg png; do
  entries=()
  for i in "${!colours[@]}"; do
    file=$frames/$(printf '%06d' "$i").$kind
    ffmpeg -hide_banner -loglevel error -f lavfi -i "color=c=${colours[$i]}:s=161x91,noise=alls=60:allf=u" \
      -frames:v 1 "$file"
    entries+=("${durations[$i]}:$file")
  done
  write_frame_list "$candidate" "$frames/$kind-frames.txt" "${entries[@]}"
  write_frame_list /usr/bin/ffmpeg "$frames/$kind-reference.txt" "${entries[@]}"
done

# codec,width,height,frames of a result.
probe() { # file format
  if [[ $2 == webp ]]; then
    webpmux -info "$1" | awk -F: '
      /^Canvas size/ { gsub(/ /, "", $2); split($2, s, "x") }
      /^Number of frames/ { n = $2 + 0 }
      END { printf "webp,%s,%s,%d\n", s[1], s[2], n }'
  else
    ffprobe -v error -select_streams v:0 -count_frames \
      -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$1"
  fi
}
declare -A codec=([mp4]=h264 [webm]=vp9 [gif]=gif [apng]=apng [webp]=webp)

failed=0
printf '%-5s %-5s %-6s %-8s %-10s %-9s %s\n' frames format codec size frames reference result >&2
for kind in jpg png; do
  for format in "${ugoira_formats[@]}"; do
    # The temporary name the server converts to (PartOutput): the extension stays last.
    dest=$frames/.part-check-$kind.$format
    reference=$out/reference-$kind.$format
    result=ok
    : >"$dest" # it exists already: the server's temporary file
    if ! convert_ugoira "$candidate" "$frames/$kind-frames.txt" "$dest" "$format" 23 2>"$out/err" ||
      [[ -s $out/err || ! -s $dest ]]; then
      result="conversion failed: $(head -c 300 "$out/err" | tr '\n' ' ')"
    fi
    convert_ugoira /usr/bin/ffmpeg "$frames/$kind-reference.txt" "$reference" "$format" 23
    got=$(probe "$dest" "$format" 2>/dev/null || true)
    want=$(probe "$reference" "$format")
    IFS=, read -r got_codec width height got_frames <<<"$got"
    want_frames=${want##*,}
    if [[ $result == ok ]]; then
      if [[ $got_codec != "${codec[$format]}" ]]; then
        result="codec $got_codec, not ${codec[$format]}"
      elif [[ "$width"x"$height" != 160x90 ]]; then
        result="size ${width}x$height, not 160x90"
      elif [[ $got_frames != "$want_frames" ]] || ((got_frames < 2)); then
        result="frames $got_frames, the reference $want_frames"
      fi
    fi
    [[ $result == ok ]] || failed=1
    printf '%-5s %-5s %-6s %-8s %-10s %-9s %s\n' "$kind" "$format" "$got_codec" \
      "$(stat -c %s "$dest" 2>/dev/null || echo -)" "$got_frames" "$want_frames" "$result" >&2
  done
done
((!failed)) || { echo "ffmpeg-check: failed" >&2; exit 1; }
echo "ffmpeg-check: passed" >&2
