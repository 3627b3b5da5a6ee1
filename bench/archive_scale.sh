#!/usr/bin/env bash
# Archive scale: nimbrel-server opening an app.db that an older version left (only the documented
# tables) with 1,000,000 history rows and 200 tasks, one of them of 10,000 items; then the replies
# that such an archive makes heavy, and a cold grid of 48 thumbnails at the default request
# interval.
#
#   bench/archive_scale.sh [ROUNDS]          (default 15 requests per figure, after one warm-up)
#
# Environment:
#   ARCHIVE=PATH    reuse an archive made earlier by `python3 -m tests.fakes.old_archive PATH`
#                   (it is copied, never opened in place); without it one is written first
#                   (about 1 minute of CPU), and kept as $TMPDIR/nimbrel-archive-1m.db for next time
#   BASELINE=PATH   also measure another nimbrel-server binary (for example a build of the
#                   previous commit) on its own copy of the same archive, interleaved: the
#                   figures of both then come from the same machine load
#
# For each binary: copies the archive into a fresh DATA_DIR, starts the server (HOST 127.0.0.1, a
# free port, pointed at the fake pixiv service), and times the first start until /api/health
# answers 200 (the migration of the archive happens before the server listens); the server's log
# lines of that migration are printed. Then bench/archive_scale.py measures, over one kept-alive
# connection, the medians of: history pages (first, middle, last), searches (selective ones that
# the trigram index narrows, short ones it cannot, and one matching most rows), /api/status,
# /api/stats, the task list of 200 tasks, pages of the 10,000-item task, /api/history/ids in full
# (again while nothing changed, and the first after a change: one history entry deleted before
# each round) and unchanged (If-None-Match, 304); and resident memory after all of it. Last the cold grid:
# the settings get rate_limit 1.0 (the default), and 48 uncached thumbnails of the fake service
# (each delayed 20 ms by the fake, as a remote image host would be) are fetched over 6
# connections at once; wall time. A second start (nothing left to build) is timed at the end.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${1:-15}"
server="$root/build/bin/nimbrel-server"

missing=()
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
command -v openssl >/dev/null || missing+=(openssl)
[[ -x /usr/bin/python3 ]] || missing+=(python3)
if ((${#missing[@]})); then
  echo "archive_scale.sh: missing Debian packages: ${missing[*]} — apt-get install -y ${missing[*]}" >&2
  exit 2
fi
[[ -x "$server" ]] || { echo "archive_scale.sh: $server not found; build first" >&2; exit 2; }

bench_workdir archive
baseline_pid=""
trap 'stop_pid "$server_pid"; stop_pid "$baseline_pid"; stop_pid "$fake_pid"; rm -rf "$work"' EXIT
cd "$root"

archive="${ARCHIVE:-${TMPDIR:-/tmp}/nimbrel-archive-1m.db}"
if [[ ! -s "$archive" ]]; then
  echo "== writing the archive: $archive"
  /usr/bin/time -f "   %e s, %M KiB peak" /usr/bin/python3 -m tests.fakes.old_archive "$archive.tmp"
  mv "$archive.tmp" "$archive"
fi
echo "== archive: $archive ($(du -m "$archive" | cut -f1) MB)"
/usr/bin/python3 - "$archive" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
names = [r[0] for r in db.execute("SELECT name FROM sqlite_master ORDER BY name")]
print("   objects:", ", ".join(names))
print("   history rows: %d, tasks: %d, items: %d" % tuple(
    db.execute(q).fetchone()[0] for q in ("SELECT COUNT(*) FROM history", "SELECT COUNT(*) FROM tasks",
                                          "SELECT COUNT(*) FROM items")))
PY

start_fake "$work"
# Image fetches of the grid take 20 ms each at the fake, as from a remote host.
curl -sSf --cacert "$fake_ca" -o /dev/null -X POST -H "Content-Type: application/json" \
  -d '{"path_prefix": "/c/250x250_80_a2/", "statuses": [200], "delay_ms": 20, "repeat": true}' "$fake_control/faults"

# The 48 image URLs of the grid (made ahead by the fake), and the searches: selective ones (a whole work id, a part of one,
# title words), short ones (one or two characters, alone or between wildcards: no trigram) and one
# that matches most rows.
/usr/bin/python3 - "$work" "$archive" "$fake_ca" "$fake_origin" "$(json_field '["image_base"]' <"$work/fake.out")" <<'PY'
import json, sqlite3, ssl, sys, urllib.request
sys.path.insert(0, ".")
from tests.fakes import media
from tests.fakes.fixtures import catalog
work, archive, ca, origin, image_base = sys.argv[1:]
urls = [image_base + media.square_url(catalog.WORKS[w]) for w in catalog.BULK_ILLUSTS[:48]]
json.dump(urls, open(f"{work}/grid.json", "w"))
# The fake makes an image's bytes (in pure Python) on its first request: make them now, so that the
# grid measures the server.
context = ssl.create_default_context(cafile=ca)
for url in urls:
    urllib.request.urlopen(urllib.request.Request(url, headers={"Referer": origin + "/"}), context=context).read()
db = sqlite3.connect(archive)
work_id = db.execute("SELECT work_id FROM history LIMIT 1 OFFSET 777777").fetchone()[0]
queries = {
    "selective, a work id": work_id,
    "selective, part of an id": work_id[1:6],
    "selective, title words": "Commission 桜",
    "selective, wildcards": "Night_夏%猫",
    "matches 6% of rows, a title word": "初音ミク",
    "short, one CJK character": "龍",
    "short, two CJK characters": "夏の",
    "short, one character no row holds": "鬱",
    "short, two letters": "OC",
    "short, two digits": "42",
    "short run between wildcards": "%猫_",
    "matches most rows, one digit": "1",
}
json.dump(queries, open(f"{work}/queries.json", "w"), ensure_ascii=False)
PY

# Starts `binary` on a fresh copy of the archive and times its first start; sets pid and url of
# the series `name`.
start_on_archive() {
  local name="$1" binary="$2" dir="$work/$1" port t0 t1
  mkdir -p "$dir/data" "$dir/dl" "$dir/bin"
  cp "$binary" "$dir/bin/nimbrel-server"
  ln -sfn "$root/web" "$dir/bin/web"
  cp "$archive" "$dir/data/app.db"
  sync
  port="$(free_port)"
  t0="$(date +%s.%N)"
  PIXIV_ORIGIN="$fake_origin" PIXIV_IMAGE_HOSTS="$fake_images" SSL_CERT_FILE="$fake_ca" \
    DATA_DIR="$dir/data" DOWNLOAD_ROOT="$dir/dl" HOST=127.0.0.1 PORT="$port" \
    "$dir/bin/nimbrel-server" >"$dir/server.log" 2>&1 </dev/null &
  local pid=$!
  until curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/health"; do
    kill -0 "$pid" 2>/dev/null || { echo "server exited:" >&2; cat "$dir/server.log" >&2; return 1; }
    sleep 0.02
  done
  t1="$(date +%s.%N)"
  printf '== %s: first start on the archive until healthy: %.2f s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  grep -E '数据库维护' "$dir/server.log" | sed 's/^/   /' || true
  curl -sSf --max-time 10 -o /dev/null -X PUT -H 'Content-Type: application/json' \
    -d '{"proxy_enabled": false, "rate_limit": 1.0, "retries": 0}' "http://127.0.0.1:$port/api/settings"
  eval "${name}_pid=$pid; ${name}_url=http://127.0.0.1:$port; ${name}_dir=$dir"
}

measure() {  # name
  local name="$1" pid url
  eval "pid=\$${name}_pid; url=\$${name}_url"
  echo "== $name: figures (median of $rounds)"
  /usr/bin/python3 bench/archive_scale.py "$url" "$pid" --rounds "$rounds" --queries "$work/queries.json" \
    --grid "$work/grid.json" | tee "$work/$name.json"
}

restart_time() {  # name
  local name="$1" pid url dir t0 t1
  eval "pid=\$${name}_pid; url=\$${name}_url; dir=\$${name}_dir"
  stop_pid "$pid"
  t0="$(date +%s.%N)"
  PIXIV_ORIGIN="$fake_origin" PIXIV_IMAGE_HOSTS="$fake_images" SSL_CERT_FILE="$fake_ca" \
    DATA_DIR="$dir/data" DOWNLOAD_ROOT="$dir/dl" HOST=127.0.0.1 PORT="${url##*:}" \
    "$dir/bin/nimbrel-server" >"$dir/server2.log" 2>&1 </dev/null &
  pid=$!
  until curl -sf -o /dev/null --max-time 2 "$url/api/health"; do sleep 0.01; done
  t1="$(date +%s.%N)"
  printf '== %s: second start until healthy: %.3f s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  stop_pid "$pid"
}

start_on_archive server "$server"
if [[ -n "${BASELINE:-}" ]]; then
  start_on_archive baseline "$BASELINE"
  # The baseline's cold grid would take most of a minute at rate_limit 1.0; its figures run
  # after this server's, with the server stopped, so the two never share the CPU.
  measure server
  stop_pid "$server_pid"
  # The grid's images are now in the server's cache, not the baseline's: the fake serves them again.
  measure baseline
else
  measure server
fi
restart_time server
