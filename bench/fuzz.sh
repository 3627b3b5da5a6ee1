#!/usr/bin/env bash
# Runs the libFuzzer harnesses of tests/fuzz, one after the other.
#
#   bench/fuzz.sh [SECONDS] [HARNESS...]     (default 600 s each; every harness when none named;
#                                             0 only builds them)
#
# Builds build-fuzz with clang when it is missing (NIMBREL_FUZZ=ON: the app and launcher libraries
# instrumented with -fsanitize=fuzzer-no-link,address,undefined, each harness linked with
# -fsanitize=fuzzer), at the lowest priority and one compile at a time. Each harness starts from a
# scratch copy of tests/fuzz/corpus/<name> (new inputs land there, never in the repository) with
# tests/fuzz/<name>.dict when there is one. Prints per run: seconds, executions, executions per
# second, coverage (cov: edges, ft: features), corpus entries and the load average at the end.
# Stops at the first crash, hang or leak and prints the reproducer's path; keep it in the
# harness's corpus once mended. The scratch folder stays (its path is printed first): remove it
# when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-600}"
shift || true
build="${NIMBREL_FUZZ_BUILD:-$root/build-fuzz}"

if (($# > 0)); then
  harnesses=("$@")
else
  harnesses=()
  for dir in tests/fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (tools/install-deps.sh --test)" >&2; exit 1; }
done
if [[ ! -f $build/build.ninja ]]; then
  # -O1 with line tables only, as fuzzing builds usually are: compiles in about half the time of
  # -O2 -g and still names the source line of every frame in a report.
  CC=clang CXX=clang++ nice -n 19 cmake -S . -B "$build" -G Ninja -DNIMBREL_FUZZ=ON -DNIMBREL_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" >/dev/null
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("nimbrel-fuzz-$h"); done
nice -n 19 ninja -C "$build" -j1 "${targets[@]}"
((seconds > 0)) || exit 0

# In memory when the machine has /dev/shm: some harnesses write files on every input (the settings
# file, extracted archives), and a disk makes them several times slower.
scratch_root=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && scratch_root=/dev/shm
scratch="$(mktemp -d "${TMPDIR:-$scratch_root}/nimbrel-fuzz-XXXXXX")"
echo "scratch: $scratch"
printf '%-16s %7s %11s %8s %6s %7s %6s  %s\n' harness seconds execs exec/s cov ft corpus load
for h in "${harnesses[@]}"; do
  work="$scratch/$h"
  mkdir -p "$work/corpus" "$work/tmp"
  cp -r "tests/fuzz/corpus/$h/." "$work/corpus/"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/")
  [[ -f tests/fuzz/$h.dict ]] && args+=(-dict="tests/fuzz/$h.dict")
  start=$(date +%s%N)
  status=0
  TMPDIR="$work/tmp" nice -n 19 "$build/bin/nimbrel-fuzz-$h" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 ||
    status=$?
  elapsed=$((($(date +%s%N) - start) / 1000000000))
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -1 || true)
  execs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$work/log" || echo "?")
  rate=$(grep -oP 'stat::average_exec_per_sec:\s*\K[0-9]+' "$work/log" || echo "?")
  cov=$(grep -oP 'cov: \K[0-9]+' <<<"$last" || echo "?")
  ft=$(grep -oP 'ft: \K[0-9]+' <<<"$last" || echo "?")
  corpus=$(find "$work/corpus" -type f | wc -l)
  printf '%-16s %7s %11s %8s %6s %7s %6s  %s\n' "$h" "$elapsed" "$execs" "$rate" "$cov" "$ft" "$corpus" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  if ((status != 0)); then
    echo "fuzz.sh: $h failed (exit $status); its log: $work/log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$work/log" >&2 || tail -20 "$work/log" >&2
    for artifact in "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* "$work"/slow-unit-*; do
      [[ -e $artifact ]] && echo "reproducer: $artifact" >&2
    done
    exit 1
  fi
done
