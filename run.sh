#!/usr/bin/env bash
# Builds Nimbrel and starts it.
#   ./run.sh [options]   the launcher, build/bin/nimbrel: lays out its runtime in
#                        ~/.local/share/Nimbrel, starts the server on http://127.0.0.1:4215/ (or the
#                        next free port) and opens the app window; without a display it opens no
#                        window and prints the address. Options as `./run.sh -h` lists them.
#   ./run.sh --server    the server alone (containers, headless machines): data in ./data and
#                        downloads in ./downloads; environment variables override (see README.md).
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
tools/build.sh -DNIMBREL_TESTS=OFF

if [[ "${1:-}" == "--server" ]]; then
  export DATA_DIR="${DATA_DIR:-$PWD/data}"
  export DOWNLOAD_ROOT="${DOWNLOAD_ROOT:-$PWD/downloads}"
  export HOST="${HOST:-127.0.0.1}"
  export PORT="${PORT:-4215}"
  echo "Nimbrel: open http://${HOST}:${PORT}/"
  exec build/bin/nimbrel-server
fi
exec build/bin/nimbrel "$@"
