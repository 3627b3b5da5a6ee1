#!/usr/bin/env bash
# Builds the container image localhost/nimbrel:<version> (and :latest) with podman.
#   packaging/container/build.sh              the server built from source in the build stage
#   packaging/container/build.sh --prebuilt   the server of the release build in build/ (or
#                                             $NIMBREL_BUILD_DIR), stripped, and FFmpeg of
#                                             tools/ffmpeg-build.sh: no compiler in the run
# The base image is Debian bookworm made with debootstrap (packaging/base-root.sh, cached outside
# the checkout) and imported as localhost/nimbrel-base:bookworm when missing.
# Extra podman options (global ones such as --runtime) come from $PODMAN_OPTS; options for the
# build itself from $PODMAN_BUILD_OPTS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^project(nimbrel VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
read -r -a podman_opts <<<"${PODMAN_OPTS:-}"
read -r -a build_opts <<<"${PODMAN_BUILD_OPTS:-}"
podman() { command podman "${podman_opts[@]}" "$@"; }

base=localhost/nimbrel-base:bookworm
tarball=$("$here/../base-root.sh")
# The base is re-imported when the cached tarball changed (its name carries the cache key).
base_key=$(basename "$tarball" .tar)
if [[ $(podman image inspect --format '{{index .Labels "nimbrel.base"}}' "$base" 2>/dev/null) != "$base_key" ]]; then
  podman import --change "LABEL nimbrel.base=$base_key" --change 'CMD ["/bin/bash"]' "$tarball" "$base" >&2
fi

target=runtime
if [[ ${1:-} == --prebuilt ]]; then
  target=prebuilt
  build=${NIMBREL_BUILD_DIR:-$repo/build}
  [[ $build = /* ]] || build=$repo/$build
  cmake --build "$build" --target nimbrel-server >&2
  stage=$repo/dist/container-app
  rm -rf "$stage"
  mkdir -p "$stage"
  strip --strip-unneeded -o "$stage/nimbrel-server" "$build/bin/nimbrel-server"
  cp -R "$repo/web" "$stage/web"
  ffmpeg=$("$repo/tools/ffmpeg-build.sh" --target linux | tail -1)
  mkdir "$stage/ffmpeg"
  cp "$ffmpeg" "$stage/ffmpeg/ffmpeg"
  cp -R "$(dirname "$ffmpeg")/../licenses" "$stage/ffmpeg/licenses"
fi

podman build --format docker --target "$target" --build-arg "BASE=$base" "${build_opts[@]}" \
  -f "$here/Containerfile" -t "localhost/nimbrel:$version" -t localhost/nimbrel:latest "$repo" >&2
echo "localhost/nimbrel:$version"
