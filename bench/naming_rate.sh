#!/usr/bin/env bash
# Naming renders per second on one core: Naming::render of the default rule, and of a rule with
# optional sections and a date, against the built-in sample work (three pages, Japanese title and
# author name), each call as a download makes it (next page index, extension ".jpg", a task date).
#
#   bench/naming_rate.sh [RENDERS] [ROUNDS]      (defaults 500000 and 5)
#
# Needs build/bin/nimbrel-bench-naming (bench/naming_bench.cpp, built with the default
# NIMBREL_BENCH=ON). Runs the driver pinned to one CPU (taskset), rounds alternating between the
# two rules, with default settings in a temporary DATA_DIR; prints each round and the medians, per
# second of the thread's CPU time (what one core of its own would do; the tracked figure) and per
# second of wall time (lower whenever other processes share the core).
# Target: above 100,000 renders per second of the default rule.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
driver="$root/build/bin/nimbrel-bench-naming"
renders="${1:-500000}"
rounds="${2:-5}"
default_rule='pixiv/{user}-{user_id}/{id}-{title}'
optional_rule='{date}/[{series_title}/]{user}-{user_id}/{pid}[-{p}]-{title}[ {tags}]'

command -v taskset >/dev/null || { echo "naming_rate.sh: missing Debian package util-linux (taskset)" >&2; exit 2; }
if [[ ! -x "$driver" ]]; then
  echo "naming_rate.sh: $driver not found; build first (cmake -S . -B build -G Ninja && ninja -C build nimbrel-bench-naming)" >&2
  exit 2
fi
if ((renders < 1000 || renders > 50000000 || rounds < 1 || rounds > 50)); then
  echo "naming_rate.sh: RENDERS must be 1000..50000000 and ROUNDS 1..50" >&2
  exit 2
fi

bench_workdir naming
# A private copy of the driver, so a rebuild during the runs cannot change it.
cp "$driver" "$work/nimbrel-bench-naming"
driver="$work/nimbrel-bench-naming"
mkdir -p "$work/data" "$work/dl"
cpu="$(($(nproc) - 1))"

# run RULE: prints "cpu_rate wall_rate"; the last path goes to $work/path.
run() {
  local line
  line="$(DATA_DIR="$work/data" DOWNLOAD_ROOT="$work/dl" timeout 300 taskset -c "$cpu" "$driver" "$renders" "$1")" || {
    echo "naming_rate.sh: the driver failed: $line" >&2
    exit 1
  }
  sed -n 's/.* path=//p' <<<"$line" >"$work/path"
  sed -n 's/.* rate=\([0-9]*\) .* cpu_rate=\([0-9]*\) .*/\2 \1/p' <<<"$line"
}

echo "$renders renders per round, one thread pinned to CPU $cpu; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "default rule:  $default_rule"
echo "optional rule: $optional_rule"
echo
: >"$work/results"
printf '  %-6s %16s %16s %16s %16s\n' round default_cpu/s default_wall/s optional_cpu/s optional_wall/s
for ((r = 1; r <= rounds; r++)); do
  read -r dc dw <<<"$(run "$default_rule")"
  cp "$work/path" "$work/default_path"
  read -r oc ow <<<"$(run "$optional_rule")"
  printf '  %-6s %16s %16s %16s %16s\n' "$r" "$dc" "$dw" "$oc" "$ow"
  echo "$dc $dw $oc $ow" >>"$work/results"
done
col() { awk -v c="$1" '{ print $c }' "$work/results" | median; }
mdc="$(col 1)"
printf '  %-6s %16s %16s %16s %16s\n' median "$mdc" "$(col 2)" "$(col 3)" "$(col 4)"
echo
echo "last paths: $(cat "$work/default_path")"
echo "            $(cat "$work/path")"
awk -v d="$mdc" 'BEGIN { printf "default rule: %.0f renders per CPU second, %.2f us each (target above 100000/s: %s)\n", d, 1e6 / d, (d > 100000 ? "met" : "NOT met") }'
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
