#!/usr/bin/env bash
# Builds dist/nimbrel-win64-<version>.zip, what a Windows user unpacks and starts: Nimbrel.exe (the
# launcher, with the server, the front end, FFmpeg, the zone database and the CA bundle inside),
# README.txt, and the licences of what the programs carry.
#   packaging/windows/build.sh       prints the path of the zip it wrote
# The static libraries and FFmpeg are cross-built from Debian's source packages into prefixes cached
# in ~/.cache/nimbrel (tools/win64-deps.sh, tools/ffmpeg-build.sh); the build directory is
# build-win64 (or $NIMBREL_WIN64_BUILD_DIR), configured here when it is missing or built with
# other prefixes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${NIMBREL_WIN64_BUILD_DIR:-$repo/build-win64}
[[ $build = /* ]] || build=$repo/$build
version=$(sed -n 's/^project(nimbrel VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
out=$repo/dist/nimbrel-win64-$version.zip

# The icon is drawn with rsvg-convert; the prefixes' scripts install their own tools.
if ! command -v rsvg-convert >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends librsvg2-bin cmake ninja-build python3 >&2
fi
deps=$("$repo/tools/win64-deps.sh" | tail -1)
ffmpeg=$("$repo/tools/ffmpeg-build.sh" --target win64 | tail -1)
if [[ ! -f $build/build.ninja ]] ||
   ! grep -qxF "NIMBREL_WIN64_DEPS:PATH=$deps" "$build/CMakeCache.txt" ||
   ! grep -qxF "NIMBREL_WIN32_FFMPEG:FILEPATH=$ffmpeg" "$build/CMakeCache.txt"; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DNIMBREL_WERROR=ON \
    -DNIMBREL_WIN64_DEPS="$deps" -DNIMBREL_WIN32_FFMPEG="$ffmpeg" >&2
fi
cmake --build "$build" --target nimbrel >&2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/Nimbrel.exe" "$build/bin/nimbrel.exe"
# Notepad and every other Windows editor read UTF-8 with a byte order mark and CRLF line ends.
{ printf '\xef\xbb\xbf'; sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/README.txt"; } > "$stage/README.txt"
mkdir "$stage/licenses"
cp "$deps"/licenses/* "$(dirname "$ffmpeg")"/../licenses/* "$stage/licenses/"
mkdir -p "$repo/dist"
python3 "$here/make-assets.py" dist "$out" "$stage"
echo "$out"
