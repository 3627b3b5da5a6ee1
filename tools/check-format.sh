#!/usr/bin/env bash
# Fails when a C++ source differs from the project's .clang-format; prints the files and the
# command that fixes them. Debian's clang-format 14 is the reference formatter.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h')
# One run over every file; each difference is reported as "<file>:<line>:<col>: error: …".
if report=$(clang-format --dry-run --Werror "${sources[@]}" 2>&1); then
  echo "Format: ${#sources[@]} C++ sources follow .clang-format"
  exit 0
fi
mapfile -t bad < <(grep -oE '^[^:[:space:]]+\.(cpp|hpp|h):[0-9]+:[0-9]+: (error|warning)' <<<"$report" | cut -d: -f1 | sort -u)
((${#bad[@]})) || { echo "$report" >&2; exit 1; }
echo "Not formatted (${#bad[@]} files):" >&2
printf '  %s\n' "${bad[@]}" >&2
echo "Fix with: clang-format -i ${bad[*]}" >&2
exit 1
