#!/usr/bin/env bash
# Lists the C and C++ files (the function's and the platform's sources, the
# tests, tools, benchmarks and fuzz targets) whose text differs from what
# clang-format makes of them with .clang-format, and exits non-zero when
# there is any. Changes nothing.
#
#   tools/format_check.sh
#
# clang-format 19 only: each version lays out a few constructs its own way
# (clang-format 14 writes `struct stat info {};`, 19 `struct stat info{};`),
# so the check and the `clang-format-19 -i` that mends a file must be the
# same. Environment: CLANG_FORMAT (default clang-format-19).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
clang_format="${CLANG_FORMAT:-clang-format-19}"

version="$("$clang_format" --version)"
if [[ ! "$version" =~ version\ 19\. ]]; then
  echo "format check: needs clang-format 19, $clang_format is: $version" >&2
  exit 2
fi

cd "$root"
mapfile -d '' files < <(find main.cpp resources lib alert platform tests tools bench fuzz \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)
drifting=()
for file in "${files[@]}"; do
  "$clang_format" "$file" | cmp -s - "$file" || drifting+=("$file")
done

if [[ ${#drifting[@]} -eq 0 ]]; then
  echo "clang-format: ${#files[@]} files: clean"
  exit 0
fi
echo "clang-format: ${#drifting[@]} of ${#files[@]} files differ from their formatting:"
printf '  %s\n' "${drifting[@]}"
echo "Mend them with: $clang_format -i ${drifting[*]}"
exit 1
