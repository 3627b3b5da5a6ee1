#!/usr/bin/env bash
# Builds Nimbrel and runs every test layer; exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --test
tools/build.sh -DNIMBREL_TESTS=ON -DNIMBREL_WERROR=ON
# An earlier ./run.sh may have configured the build without tests.
if ! grep -q 'NIMBREL_TESTS:BOOL=ON' build/CMakeCache.txt; then
  cmake -S . -B build -DNIMBREL_TESTS=ON -DNIMBREL_WERROR=ON
  cmake --build build
fi

status=0
echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
echo "== service tests"
/usr/bin/python3 -m pytest -q tests/service || status=1
exit $status
