#!/usr/bin/env bash
# The front end in Chromium: navigation to the discover view until it is fully drawn (its 24
# cards and every thumbnail in the window loaded), with the server's thumbnail cache warm and
# cold (cold at the default settings: rate_limit 1.0); the time from a view's data reply to its
# drawn frame for six browse views; and the page weight (HTML, CSS and JS as served, plain and
# gzip -9).
#
#   bench/frontend_nav.sh [ROUNDS]      (default 5)
#
# Needs build/bin/nimbrel-server, Debian's chromium and the test layer's node modules
# (cd tests/browser && npm ci). Chromium's timing is Navigation/Resource Timing and
# performance.now(); each round opens a new browser context so the browser cache starts empty.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-5}"
[[ -x /usr/bin/chromium ]] || { echo "needs Debian's chromium" >&2; exit 1; }
[[ -d "$root/tests/browser/node_modules/playwright-core" ]] || { echo "run: (cd tests/browser && npm ci)" >&2; exit 1; }

cd "$root"
bench_workdir frontend
start_fake "$work"
start_server "$work"

echo "== page weight (files the page requests at start)"
plain=0
gz=0
web="${WEB:-web}"  # WEB: another version's front end, to compare (bench/lib.sh)
for f in "$web/index.html" "$web/static/style.css" "$web/static/favicon.svg" $(find "$web/static" -name '*.js' | sort); do
  p=$(wc -c <"$f")
  g=$(gzip -9c "$f" | wc -c)
  plain=$((plain + p))
  gz=$((gz + g))
done
echo "files: $(find "$web" -type f | wc -l), plain ${plain} bytes, gzip -9 ${gz} bytes"

echo "== warm thumbnail cache (rate_limit 0)"
curl -sf -o /dev/null "$base/api/ranking?mode=daily&page=1"
node bench/frontend_nav.mjs "$base" 1 warm >/dev/null # fills the server's thumbnail cache
node bench/frontend_nav.mjs "$base" "$rounds" warm

echo "== cold thumbnail cache, default settings (rate_limit 1.0)"
curl -sSf -o /dev/null -X PUT -H 'Content-Type: application/json' -d '{"rate_limit": 1.0}' "$base/api/settings"
rm -rf "$work/data/cache/thumb"
CLEAR_CMD="rm -rf '$work/data/cache/thumb'" node bench/frontend_nav.mjs "$base" "$rounds" cold

echo "== data reply to drawn view"
curl -sSf -o /dev/null -X PUT -H 'Content-Type: application/json' -d '{"rate_limit": 0}' "$base/api/settings"
node bench/frontend_nav.mjs "$base" "$rounds" views
