#!/usr/bin/env bash
# Start-up to a healthy /api/health and idle resident memory of nimbrel-server.
#
#   bench/startup.sh [RUNS]        (default 20)
#
# Each run starts the server with a fresh, empty DATA_DIR and DOWNLOAD_ROOT (so every start is a
# first start that creates settings.json and app.db) on a free loopback port. The timing and
# polling are done by bench/startpoll.c (compiled here with cc): the clock starts just before
# posix_spawn and stops when the first "HTTP/1.1 200" of GET /api/health arrives; a refused
# connection is retried after 1 ms. After five more health requests and 200 ms of rest it reads
# VmRSS (and VmHWM, Threads) from /proc/PID/status.
#
# Two series run interleaved, so both see the same machine load:
#   disk  - DATA_DIR under ${TMPDIR:-/tmp}: the real case, including the disk syncs of the first
#           start (settings.json written with fsync, SQLite creating app.db);
#   tmpfs - DATA_DIR under /dev/shm, where a sync costs nothing: what the start-up costs without
#           the disk (informative; skipped when /dev/shm is missing).
# For each start it also records the CPU time the server used until healthy and the time it sat
# runnable waiting for a CPU (from /proc/PID/task/*/schedstat), to tell a slow start from a busy
# machine; the start-up less that wait estimates the start-up on an idle machine. Prints every run,
# then median, min and max.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server="$root/build/bin/nimbrel-server"
runs="${1:-20}"

missing=()
command -v cc >/dev/null || missing+=(build-essential)
command -v timeout >/dev/null || missing+=(coreutils)
if ((${#missing[@]})); then
  echo "startup.sh: missing Debian packages: ${missing[*]} — apt-get install -y ${missing[*]}" >&2
  exit 2
fi
if [[ ! -x "$server" ]]; then
  echo "startup.sh: $server not found; build first (cmake -S . -B build -G Ninja && ninja -C build)" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-bench-startup.XXXXXX")"
shm=""
if [[ -d /dev/shm && -w /dev/shm ]]; then shm="$(mktemp -d /dev/shm/nimbrel-bench-startup.XXXXXX)"; fi
trap 'rm -rf "$work" ${shm:+"$shm"}' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cc -O2 -o "$work/startpoll" "$root/bench/startpoll.c"
# A private copy of the binary (beside a link to the web files, as in build/bin), so a rebuild
# during the runs cannot change or lock the program being measured.
mkdir -p "$work/bin"
cp "$server" "$work/bin/nimbrel-server"
ln -s "$root/web" "$work/bin/web"
server="$work/bin/nimbrel-server"

# The server's working folder is the repository root, as when run.sh starts it.
cd "$root"

# start SERIES PARENT RUN: one timed first start with DATA_DIR under PARENT; prints the result line.
start() {
  local dir="$2/$1-$3"
  mkdir -p "$dir/data" "$dir/dl"
  local line
  line="$(timeout 30 "$work/startpoll" "$server" "$dir/data" "$dir/dl" "$dir/log")" || {
    echo "startup.sh: $1 run $3 failed; server output:" >&2
    cat "$dir/log" >&2
    exit 1
  }
  for f in settings.json app.db; do
    [[ -e "$dir/data/$f" ]] || { echo "startup.sh: $1 run $3 did not create $f" >&2; exit 1; }
  done
  rm -rf "$dir"
  echo "$line"
}

# One untimed start so the binary and its shared libraries are in the page cache.
start warm "$work" 0 >/dev/null

: >"$work/disk"
: >"$work/tmpfs"
for ((i = 1; i <= runs; i++)); do
  line="$(start disk "$work" "$i")"
  printf 'disk  %2d  %s\n' "$i" "$line"
  echo "$line" >>"$work/disk"
  if [[ -n "$shm" ]]; then
    line="$(start tmpfs "$shm" "$i")"
    printf 'tmpfs %2d  %s\n' "$i" "$line"
    echo "$line" >>"$work/tmpfs"
  fi
done

# stats FILE FIELD SCALE: median (mean of the two middle values for an even count), min and max.
stats() {
  sed -n "s/.*\\b$2=\\([0-9-]*\\).*/\\1/p" "$1" | sort -n |
    awk -v scale="$3" '{ v[NR] = $1 }
      END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
            printf "median %6.1f   min %6.1f   max %6.1f", m / scale, v[1] / scale, v[NR] / scale }'
}

report() {
  echo "$1 ($runs starts, each a first start with a fresh DATA_DIR under $2)"
  echo "  start-up to first 200 of /api/health (ms): $(stats "$work/$1" startup_us 1000)"
  echo "  of which on CPU (ms):                      $(stats "$work/$1" oncpu_us 1000)"
  echo "  of which waiting for a CPU (ms):           $(stats "$work/$1" runqueue_us 1000)"
  echo "  start-up less the CPU wait (ms):           $(stats "$work/$1" nowait_us 1000)"
  echo "  idle VmRSS after health requests (MiB):    $(stats "$work/$1" rss_kb 1024)"
  echo "  peak VmHWM (MiB):                          $(stats "$work/$1" hwm_kb 1024)"
  echo "  threads when idle:                         $(stats "$work/$1" threads 1)"
  echo "  stop on SIGTERM (ms):                      $(stats "$work/$1" stop_ms 1)"
}

echo
echo "nimbrel-server on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
report disk "$(dirname "$work")"
[[ -z "$shm" ]] || report tmpfs /dev/shm
