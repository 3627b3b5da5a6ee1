#!/usr/bin/env bash
# The history view on a million-work archive: from the change of address to the drawn first page,
# in Chromium, on an app.db written by tests/fakes/old_archive.py (1,000,000 history rows) that the
# server opens (and migrates on its first start).
#
#   bench/frontend_history.sh [ROUNDS]      (default 10; ARCHIVE=path reuses an archive)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-10}"
cd "$root"
archive="${ARCHIVE:-${TMPDIR:-/tmp}/nimbrel-archive-1m.db}"
if [[ ! -s "$archive" ]]; then
  /usr/bin/python3 -m tests.fakes.old_archive "$archive.tmp"
  mv "$archive.tmp" "$archive"
fi
bench_workdir frontend-history
start_fake "$work"
mkdir -p "$work/data"
cp "$archive" "$work/data/app.db"
start_server "$work"
curl -sf -o /dev/null "$base/api/history?limit=100" # the first page once, as a user's earlier visit would
node bench/frontend_nav.mjs "$base" "$rounds" history
