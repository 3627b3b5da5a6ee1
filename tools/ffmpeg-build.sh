#!/usr/bin/env bash
# A static FFmpeg with only what the server's ugoira conversion uses (app/download/ugoira.cpp),
# from Debian's source packages: libvpx (VP9), x264 and libwebp as static libraries, then FFmpeg
# with --disable-everything and those pieces enabled by name.
#   ffmpeg=$(tools/ffmpeg-build.sh --target win64 | tail -1)   x86_64-w64-mingw32, ffmpeg.exe
#   ffmpeg=$(tools/ffmpeg-build.sh --target linux | tail -1)   x86_64 Linux, glibc the one shared library
#   tools/ffmpeg-build.sh --target win64 --check               then convert a few frames to every
#                                                               format (under wine) and read them back
# Progress goes to stderr; the last line of stdout is the path of the ffmpeg executable, in a prefix
# ${NIMBREL_CACHE:-~/.cache/nimbrel}/ffmpeg-<target>-<key> named after everything that goes into
# it (source package versions, compiler, zlib and nasm packages, this script and
# tools/debian-source.sh). <prefix>/README gives the configure line; licenses/ the copyrights.
# Runs as root, or as a user with sudo for the package installs.
set -euo pipefail

target=win64
check=0
while (($#)); do
  case "$1" in
    --target) target=${2:-}; shift $(($# > 1 ? 2 : 1)) ;;
    --target=*) target=${1#--target=}; shift ;;
    --check) check=1; shift ;;
    *) target=usage; break ;;
  esac
done
case "$target" in
  win64 | linux) ;;
  *) echo "usage: $0 [--target win64|linux] [--check]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool="ffmpeg-build"
source "$root/tools/debian-source.sh"
jobs=$(nproc)

# --- Build tools --------------------------------------------------------------------------------
# nasm: the x86 assembly of x264 (which needs it), libvpx and FFmpeg (which take it over yasm).
packages=(dpkg-dev xz-utils make nasm pkg-config)
if [[ $target == win64 ]]; then
  host=x86_64-w64-mingw32
  cc=$host-gcc-posix
  exe=.exe
  # g++ too: libvpx has C++ sources (VP9's rate control).
  toolchain=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev)
  zlib=("/usr/$host/lib/libz.a" "/usr/$host/include/zlib.h")
  ((check)) && packages+=(wine wine64)
else
  host=x86_64-linux-gnu
  cc=gcc
  exe=
  toolchain=(gcc g++ libc6-dev zlib1g-dev)
  zlib=("/usr/lib/$host/libz.a" /usr/include/zlib.h)
fi
packages+=("${toolchain[@]}")
# The check makes its frames and reads the results with Debian's FFmpeg, and animated WebP (which
# that FFmpeg cannot decode) with webpmux.
((check)) && packages+=(ffmpeg webp)
install_missing "${packages[@]}"

# --- Debian's sources ---------------------------------------------------------------------------
add_source_entries
sources=(ffmpeg libvpx x264 libwebp)
declare -A version
resolve_sources

# --- The prefix ---------------------------------------------------------------------------------
key=$({
  echo "$target"
  for p in "${sources[@]}"; do echo "$p ${version[$p]}"; done
  for p in "${toolchain[@]}" nasm; do echo "$p $(installed "$p")"; done
  cat "$root/tools/ffmpeg-build.sh" "$root/tools/debian-source.sh" | sha256sum
} | sha256sum | cut -c1-16)
prefix=$cache/ffmpeg-$target-$key
ffmpeg=$prefix/bin/ffmpeg$exe

# What the conversion runs, each by name:
# - the file protocol, and the concat demuxer for the frame list;
# - image2 for the frames it names: it reads each file whole and picks the decoder by the name's
#   extension (.jpg, .png), so no parser is needed; mjpeg and png decode them;
# - the filters of the -vf chains: scale, split, palettegen, paletteuse, and format for -pix_fmt
#   (the ffmpeg program's own plumbing, buffer and buffersink, is always there);
# - one encoder and one muxer per output format. The muxer is found by the output's extension,
#   which the temporary name the server writes keeps (PartOutput: .part-XXXXXX.mp4), or is named
#   (-f apng). The webm muxer hands VP9 through vp9_superframe, which only the mp4 muxer selects
#   by itself.
# shellcheck disable=SC2054 # FFmpeg's lists are separated by commas
components=(
  --enable-protocol=file
  --enable-demuxer=concat,image2
  --enable-decoder=mjpeg,png
  --enable-filter=scale,split,palettegen,paletteuse,format
  --enable-encoder=libx264,libvpx_vp9,gif,apng,libwebp_anim
  --enable-muxer=mp4,webm,gif,apng,webp
  --enable-bsf=vp9_superframe
)

build_prefix() {
  begin_prefix
  # The libraries are only an input of FFmpeg's link: they go to a folder of the work area.
  local deps=$work/deps
  mkdir -p "$deps/lib"
  # zlib (FFmpeg's PNG codecs) from Debian's static library: alone in a folder searched first, so
  # that -lz takes it over the shared one.
  ln -s "${zlib[0]}" "$deps/lib/libz.a"
  export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH=

  local cross=() pic=()
  if [[ $target == win64 ]]; then
    cross=("--host=$host")
  else
    # Debian's gcc makes position-independent executables.
    pic=(--enable-pic)
  fi

  build_libvpx() {
    mkdir "$(srcdir libvpx)/build-$target"
    cd "$(srcdir libvpx)/build-$target"
    local vpx_target=x86_64-linux-gcc
    [[ $target == win64 ]] && vpx_target=x86_64-win64-gcc && export CROSS=$host-
    # The VP9 encoder alone: FFmpeg decodes nothing with libvpx here.
    CC=$cc ../configure --target=$vpx_target --prefix="$deps" --as=nasm "${pic[@]}" \
      --enable-static --disable-shared --disable-vp8 --disable-vp9-decoder \
      --disable-examples --disable-tools --disable-docs --disable-unit-tests \
      --disable-webm-io --disable-libyuv
    make -j "$lane_jobs"
    make install
  }

  build_x264() {
    cd "$(srcdir x264)"
    local cross_prefix=()
    [[ $target == win64 ]] && cross_prefix=("--cross-prefix=$host-")
    # 8-bit 4:2:0 is all the conversion asks of it (-pix_fmt yuv420p). Threads are Win32's on
    # Windows (x264's default there), so no winpthreads.
    CC=$cc ./configure "${cross[@]}" "${cross_prefix[@]}" --prefix="$deps" "${pic[@]}" \
      --enable-static --disable-cli --bit-depth=8 --chroma-format=420 \
      --disable-opencl --disable-avs --disable-swscale --disable-lavf --disable-ffms \
      --disable-gpac --disable-lsmash
    make -j "$lane_jobs"
    make install
  }

  build_libwebp() {
    cd "$(srcdir libwebp)"
    # libwebp and libwebpmux (the animation encoder); none of its tools or image readers.
    ./configure "${cross[@]}" CC="$cc" --prefix="$deps" --with-pic \
      --enable-static --disable-shared --enable-libwebpmux --disable-libwebpdemux \
      --disable-libwebpdecoder --disable-libwebpextras --disable-gl --disable-sdl --disable-png \
      --disable-jpeg --disable-tiff --disable-gif --disable-wic
    make -j "$lane_jobs"
    make install
  }

  build_ffmpeg() {
    mkdir "$(srcdir ffmpeg)/build-$target"
    cd "$(srcdir ffmpeg)/build-$target"
    local platform=()
    if [[ $target == win64 ]]; then
      # -static: every library, the compiler's own too, goes into the executable.
      platform=(--target-os=mingw32 --arch=x86_64 --enable-cross-compile "--cross-prefix=$host-"
        --enable-w32threads --extra-ldflags="-L$deps/lib -static")
    else
      platform=(--enable-pthreads --enable-pic --extra-ldflags="-L$deps/lib")
    fi
    # Nothing found on the machine by itself, no component unless named, and none of the
    # libraries (avdevice, swresample, postproc) and programs the conversion does without.
    ../configure --cc="$cc" --pkg-config=pkg-config --pkg-config-flags=--static "${platform[@]}" \
      --disable-autodetect --disable-everything --disable-network --disable-doc --disable-debug \
      --disable-ffplay --disable-ffprobe --disable-avdevice --disable-swresample --disable-postproc \
      --enable-gpl --enable-zlib --enable-libx264 --enable-libvpx --enable-libwebp \
      "${components[@]}"
    make -j "$jobs"
    ls -l ffmpeg_g$exe ffmpeg$exe
    install -Dm755 ffmpeg$exe "$dest/bin/ffmpeg$exe"
    # The line FFmpeg itself reports (ffmpeg -buildconf), for the README.
    sed -n 's/^#define FFMPEG_CONFIGURATION "\(.*\)"$/\1/p' config.h | sed "s|$work|<build>|g" \
      >"$work/configuration"
  }

  # The libraries in two lanes sharing the processors (much of their time is configure scripts
  # and serial steps), then FFmpeg with all of them.
  local lane_jobs=$(((jobs + 1) / 2))
  say "building into $work with $jobs jobs; logs in $logs"
  build_lanes libvpx "x264 libwebp"
  build ffmpeg

  write_notes
  finish_prefix
}

write_notes() {
  mkdir -p "$dest/licenses"
  local p
  for p in "${sources[@]}"; do cp "$(srcdir "$p")/debian/copyright" "$dest/licenses/$p.copyright"; done
  # zlib's notice heads its header (a machine may have left out the package's documentation).
  sed -n '1,/\*\//p' "${zlib[1]}" >"$dest/licenses/zlib.copyright"
  cp "$(srcdir ffmpeg)/COPYING.GPLv2" "$dest/licenses/GPL-2"
  {
    echo "FFmpeg for the server's ugoira conversion ($target), built by Nimbrel's"
    echo "tools/ffmpeg-build.sh from Debian's source packages:"
    for p in "${sources[@]}"; do echo "  $p ${version[$p]}"; done
    echo "with $(for p in "${toolchain[@]}" nasm; do printf '%s %s, ' "$p" "$(installed "$p")"; done | sed 's/, $//')."
    echo
    echo "bin/ffmpeg$exe is GPL version 2 or later (x264); licenses/ has each source's copyright."
    echo "Configuration:"
    echo "  $(cat "$work/configuration")"
    echo "logs/ holds each package's configure and build output."
  } >"$dest/README"
}

build_once "ffmpeg-$target"

if ((check)); then
  "$root/tools/ffmpeg-check.sh" "$ffmpeg"
fi
echo "$ffmpeg"
