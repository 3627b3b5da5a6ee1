#!/usr/bin/env bash
# Builds Nimbrel and starts its server on http://127.0.0.1:4215/ with data in ./data and downloads
# in ./downloads. Environment variables override these (see README.md).
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
tools/build.sh -DNIMBREL_TESTS=OFF
export DATA_DIR="${DATA_DIR:-$PWD/data}"
export DOWNLOAD_ROOT="${DOWNLOAD_ROOT:-$PWD/downloads}"
export HOST="${HOST:-127.0.0.1}"
export PORT="${PORT:-4215}"
echo "Nimbrel: open http://${HOST}:${PORT}/"
exec build/bin/nimbrel-server
