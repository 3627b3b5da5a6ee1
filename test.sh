#!/usr/bin/env bash
# Builds Nimbrel and runs every test layer; exits non-zero when any test fails.
#   ./test.sh              unit, service, launcher and front-end tests on the normal build, the
#                          Debian package and the container image (tests/delivery), and the
#                          Windows server and launcher cross-built with mingw-w64 and run under
#                          wine (the service tests of tests/service/windows-layer.txt)
#   ./test.sh --sanitize   also the same tests on an AddressSanitizer/UBSan build (CI always does)
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --test

sanitize=false
[[ "${1:-}" == "--sanitize" || "${CI:-}" == "true" ]] && sanitize=true

configure_and_build() {  # folder, extra CMake options…
  local dir=$1
  shift
  if [[ ! -f $dir/build.ninja ]] || ! grep -q 'NIMBREL_TESTS:BOOL=ON' "$dir/CMakeCache.txt"; then
    cmake -S . -B "$dir" -G Ninja -DNIMBREL_TESTS=ON -DNIMBREL_WERROR=ON "$@"
  fi
  cmake --build "$dir"
}

status=0
# The delivery tests' Debian base (debootstrap, cached in ~/.cache/nimbrel once made) is mostly a
# wait on the mirror: made while the build runs. Root only, like those tests.
base_pid=""
if [[ $(id -u) -eq 0 ]]; then
  base_log=$(mktemp)
  packaging/base-root.sh >"$base_log" 2>&1 &
  base_pid=$!
fi

# FFmpeg for the container image and the Windows prefixes (static libraries and FFmpeg), built from
# Debian's sources into ~/.cache/nimbrel, take a quarter of an hour when not cached: built beside
# the Linux build and tests, which leave a core idle most of the time, at the lowest priority.
prefix_log=$(mktemp)
(nice -n 19 tools/ffmpeg-build.sh --target linux && nice -n 19 tools/win64-deps.sh &&
  nice -n 19 tools/ffmpeg-build.sh --target win64) >"$prefix_log" 2>&1 &
prefix_pid=$!

echo "== source format (clang-format) and layer order (include graph)"
tools/check-format.sh || status=1
/usr/bin/python3 tools/include-graph.py --check || status=1

run_layers() {  # build folder, extra pytest paths…
  local dir=$1
  shift
  echo "== unit tests ($dir)"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
  echo "== service tests ($dir)"
  NIMBREL_SERVER="$PWD/$dir/bin/nimbrel-server" /usr/bin/python3 -m pytest -q tests/service "$@" || status=1
}

browser_layer() {  # build folder
  echo "== front-end tests (ESLint, node unit tests, Playwright in Chromium with axe-core)"
  local stamp=tests/browser/node_modules/.installed-lock
  if ! cmp -s tests/browser/package-lock.json "$stamp"; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) || { status=1; return; }
    cp tests/browser/package-lock.json "$stamp"
  fi
  echo "== front-end lint (ESLint)"
  tests/browser/node_modules/.bin/eslint -c tests/browser/eslint.config.js web/static tests/browser bench/frontend_nav.mjs bench/first_run.mjs \
    || status=1
  NIMBREL_SERVER="$PWD/$1/bin/nimbrel-server" node --test --test-concurrency=1 \
    tests/browser/unit/ tests/browser/pages/ || status=1
}

configure_and_build build
run_layers build tests/fakes
browser_layer build
echo "== launcher end-to-end tests (build)"
NIMBREL_LAUNCHER="$PWD/build/bin/nimbrel" /usr/bin/python3 -m pytest -q tests/launcher/e2e || status=1

echo "== Linux delivery (Debian package in a clean root, container image with podman)"
# Reuses the release build above; the debootstrap base and downloaded packages are cached in
# ${XDG_CACHE_HOME:-~/.cache}/nimbrel. Needs root (chroot, podman, network namespaces).
if [[ -n $base_pid ]]; then wait "$base_pid" || cat "$base_log" >&2; rm -f "$base_log"; fi
# A prefix that failed fails again, with its output, where it is needed next.
wait "$prefix_pid" || cat "$prefix_log" >&2
rm -f "$prefix_log"
NIMBREL_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/delivery || status=1


echo "== Windows build (build-win64): nimbrel-server.exe, the launchers and the zip a Windows user unpacks"
# The package script cross-builds (or finds cached in ~/.cache/nimbrel) the static libraries and
# FFmpeg from Debian's source packages, configures build-win64 and writes dist/nimbrel-win64-*.zip.
win64_package=$(packaging/windows/build.sh | tail -1)
cmake --build build-win64
NIMBREL_WIN32_BUILD="$PWD/build-win64" NIMBREL_WIN64_PACKAGE="$win64_package" \
  /usr/bin/python3 -m pytest -q tests/launcher/win32 || status=1
echo "== service tests against nimbrel-server.exe under wine"
# Schannel checks a TLS peer by its DNS names only: the fake service's images come through a name
# of this machine other than the origin's "localhost" (tests/fakes/conftest_helpers.py). The
# Windows FFmpeg reaches the server through wine's own PATH.
image_host=$(/usr/bin/python3 -c 'import socket; n = socket.gethostname(); print(n if socket.gethostbyname(n).startswith("127.") else "localhost")')
win64_ffmpeg=$(tools/ffmpeg-build.sh --target win64 | tail -1)
NIMBREL_SERVER="$PWD/build-win64/bin/nimbrel-server.exe" NIMBREL_FAKE_IMAGE_HOST="$image_host" \
  WINEPATH="Z:$(dirname "$win64_ffmpeg" | tr / '\\')" \
  /usr/bin/python3 -m pytest -q $(cat tests/service/windows-layer.txt | grep -v '^#') || status=1
if $sanitize; then
  configure_and_build build-asan -DNIMBREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_layers build-asan
fi
exit $status
