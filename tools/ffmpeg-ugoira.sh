# shellcheck shell=bash
# Sourced by tools/ffmpeg-check.sh and bench/ffmpeg_ugoira.sh: a ugoira conversion as the server
# runs it (app/download/ugoira.cpp), with an ffmpeg for Linux or, under wine, for Windows.

# shellcheck disable=SC2034 # for the scripts that source this one
ugoira_formats=(mp4 webm gif apng webp)

# The server's arguments after the input for one format (ugoira_command), into the array `args`.
ugoira_args() { # format crf
  local scale='scale=trunc(iw/2)*2:trunc(ih/2)*2' crf=$2
  case "$1" in
    mp4) args=(-vf "$scale" -c:v libx264 -preset veryfast -crf "$crf" -pix_fmt yuv420p -movflags +faststart) ;;
    webm) args=(-vf "$scale" -c:v libvpx-vp9 -crf "$crf" -b:v 0 -pix_fmt yuv420p) ;;
    gif) args=(-vf "$scale,split[a][b];[a]palettegen[p];[b][p]paletteuse" -loop 0) ;;
    apng) args=(-vf "$scale" -plays 0 -f apng) ;;
    webp)
      local q=$((100 - crf))
      ((q < 1)) && q=1
      ((q > 100)) && q=100
      args=(-vf "$scale" -loop 0 -c:v libwebp_anim -lossless 0 -q:v "$q")
      ;;
    *) return 1 ;;
  esac
}

# A path as the ffmpeg at hand sees it: wine maps / to drive Z:.
ffmpeg_path() { # ffmpeg path
  if [[ $1 == *.exe ]]; then
    local p=${2//\//\\}
    echo "Z:$p"
  else
    echo "$2"
  fi
}

# The concat list the server writes (ugoira_frame_list): each file with its duration, the last file
# once more so that its duration counts.
write_frame_list() { # ffmpeg list duration-in-seconds:file...
  local ffmpeg=$1 list=$2 entry file last=""
  shift 2
  : >"$list"
  for entry in "$@"; do
    file=$(ffmpeg_path "$ffmpeg" "${entry#*:}")
    last="file '${file//\'/\'\\\'\'}'"
    printf '%s\nduration %s\n' "$last" "${entry%%:*}" >>"$list"
  done
  printf '%s\n' "$last" >>"$list"
}

# A wine prefix of its own for an .exe, made before the first conversion so that wine's set-up
# remarks and time stay out of it. WINEPREFIX is exported; the caller ends its wineserver.
wine_ready() { # folder
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  wine=$(command -v wine64 || command -v wine)
  "$wine" wineboot -i >/dev/null 2>&1
}

# One conversion as the server runs it; ffmpeg's error output goes to stderr.
convert_ugoira() { # ffmpeg list dest format crf
  local ffmpeg=$1 list=$2 out=$3 format=$4 crf=$5 args run=()
  ugoira_args "$format" "$crf"
  [[ $ffmpeg == *.exe ]] && run=("$wine")
  "${run[@]}" "$ffmpeg" -hide_banner -loglevel error -y -f concat -safe 0 \
    -i "$(ffmpeg_path "$ffmpeg" "$list")" "${args[@]}" "$(ffmpeg_path "$ffmpeg" "$out")"
}
