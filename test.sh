#!/usr/bin/env bash
# Builds Nimbrel and runs every test layer; exits non-zero when any test fails.
#   ./test.sh              unit, service, launcher and front-end tests on the normal build, the
#                          Debian package and the container image (tests/delivery), and the
#                          Win32 launcher cross-compiled with mingw-w64 and run under wine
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
  echo "== front-end tests (node unit tests, Playwright in Chromium)"
  local stamp=tests/browser/node_modules/.installed-lock
  if ! cmp -s tests/browser/package-lock.json "$stamp"; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) || { status=1; return; }
    cp tests/browser/package-lock.json "$stamp"
  fi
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
NIMBREL_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/delivery || status=1

echo "== Win32 launcher under wine (build-win32)"
if [[ ! -f build-win32/build.ninja ]]; then
  cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DNIMBREL_WERROR=ON
fi
cmake --build build-win32
NIMBREL_WIN32_BUILD="$PWD/build-win32" /usr/bin/python3 -m pytest -q tests/launcher/win32 || status=1
if $sanitize; then
  configure_and_build build-asan -DNIMBREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_layers build-asan
fi
exit $status
