#!/usr/bin/env bash
# The tasks view under load: 200 tasks, one of them of 10,000 items and expanded, polled every
# 2.5 s; per poll, the time from the last reply of the poll (the list and the expanded task's
# items) to the frame after the redraw, in Chromium: first with the big task paused (polls that
# change nothing draw nothing), then running (every poll redraws its card, items and the log).
#
#   bench/frontend_tasks.sh [POLLS]      (default 8)
#
# Needs build/bin/nimbrel-server, Debian's chromium and (cd tests/browser && npm ci).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
polls="${1:-8}"
cd "$root"
bench_workdir frontend-tasks
start_fake "$work"
start_server "$work"

/usr/bin/python3 - "$base" <<'PY'
import json, sys, urllib.request
base = sys.argv[1]
def post(path, body):
    req = urllib.request.Request(base + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req, timeout=120))
# Unknown ids fail at their first lookup, so the small tasks end quickly; the big one is paused
# at once and keeps its 10,000 items queued.
for i in range(199):
    post("/api/tasks", {"name": f"bench {i}", "works": [{"id": str(980000000 + i), "type": 0, "title": f"s{i}"}]})
# Created last, so it is among the 50 newest the view lists.
big = post("/api/tasks", {"name": "bench-big", "works": [{"id": str(990000000 + i), "type": 0, "title": f"w{i}"} for i in range(10000)]})
post(f"/api/tasks/{big['task']['id']}/pause", {})
PY
echo "== the big task paused: polls bring no change"
node bench/frontend_nav.mjs "$base" "$polls" tasks
echo "== the big task running: its card, its items and the log change at every poll"
big=$(curl -sf "$base/api/tasks?limit=1" | json_field '["tasks"][0]["id"]')
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' "$base/api/tasks/$big/resume"
node bench/frontend_nav.mjs "$base" "$polls" tasks
