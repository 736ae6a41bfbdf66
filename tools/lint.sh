#!/usr/bin/env bash
# Static analysis of the function's and the platform's own sources (main.cpp,
# resources/, lib/, alert/, platform/): clang-tidy with the checks of
# .clang-tidy, then cppcheck. Prints every finding and exits non-zero when
# there is any.
#
#   tools/lint.sh [BUILD_DIR]      (default: build-lint at the source root)
#
# The tests are left out: with the same checks they take about five times as
# long, and what the checks find there is the tests' own convenience (string
# concatenation in assertions, fixed random seeds), not faults.
#
# Environment: CLANG_TIDY (default clang-tidy-19), CPPCHECK (default
# cppcheck), JOBS (default: the number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build-lint}" && cd "${1:-$root/build-lint}" && pwd)"
clang_tidy="${CLANG_TIDY:-clang-tidy-19}"
cppcheck="${CPPCHECK:-cppcheck}"
jobs="${JOBS:-$(nproc)}"

# Only a configured tree is needed, for its compile commands; nothing is built.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# A compile database of our own sources only. Both tools take a whole
# database, and cppcheck 2.10 ignores --file-filter and -i together with
# --project, so the filtering is done here. (Both tools depend on python3.)
db="$build/lint-db"
mkdir -p "$db"
python3 - "$root" "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, os, re, sys
root, source, target = sys.argv[1:]
ours = re.compile(r"(main\.cpp|(resources|lib|alert|platform)/.*\.cpp)$")
entries = [e for e in json.load(open(source))
           if ours.fullmatch(os.path.relpath(e["file"], root).replace(os.sep, "/"))]
json.dump(entries, open(target, "w"), indent=1)
EOF
mapfile -t sources < <(python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' "$db/compile_commands.json")

# ---- clang-tidy ----
#
# clang-tidy 19 reads this code as g++ 12 compiles it, libstdc++ 12's
# <expected> included (19 is the first clang to announce the C++20 concepts
# level that header asks for). Only libbacktrace's header needs help: it
# sits in g++'s private include folder, which clang does not search, so a
# link to that one header is put in a folder of its own, made afresh each
# run so that nothing left in it earlier can stand in for a system header.
extra_include="$build/lint-include"
rm -rf "$extra_include"
mkdir -p "$extra_include"
ln -s "$(g++ -print-file-name=include)/backtrace.h" "$extra_include/backtrace.h"

logs="$build/lint-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Run by xargs through `bash -c`, one source at a time.
# shellcheck disable=SC2317
tidy_one() {
  local source="$1" log
  log="${source#"$root"/}"
  log="$logs/${log//\//_}.log"
  # Diagnostics of our headers count too, those of the system's do not.
  if ! "$clang_tidy" -p "$db" --quiet --warnings-as-errors='*' \
    --header-filter="^$root_re/(resources|lib|alert|platform)/" \
    --extra-arg=-isystem"$extra_include" \
    "$source" >"$log" 2>&1; then
    touch "$log.failed"
  fi
}
export -f tidy_one
# The source root as a literal inside the header filter's regular expression.
root_re="$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
export clang_tidy db root root_re extra_include logs

started=$SECONDS
# shellcheck disable=SC2016  # $1 is for the inner shell
printf '%s\0' "${sources[@]}" | xargs -0 -n1 -P "$jobs" bash -c 'tidy_one "$1"' _
tidy_failed=0
for failed in "$logs"/*.failed; do
  [[ -e "$failed" ]] || continue
  tidy_failed=1
  # The lines of the findings and their notes, without the tool's own chatter.
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' \
    "${failed%.failed}" || true
done
echo "clang-tidy: ${#sources[@]} sources in $((SECONDS - started)) s: $([[ $tidy_failed == 0 ]] && echo clean || echo FINDINGS)"

# ---- cppcheck ----
#
# cppcheck parses the standard headers with its own library descriptions
# (std, posix), so it needs no such link; the system's headers are not
# searched, and findings in them would not be ours anyway.
started=$SECONDS
cppcheck_failed=0
"$cppcheck" --project="$db/compile_commands.json" --std=c++20 --library=posix \
  --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --suppress='*:/usr/*' \
  --quiet -j "$jobs" --cppcheck-build-dir="$(mkdir -p "$build/cppcheck" && echo "$build/cppcheck")" \
  2>&1 || cppcheck_failed=1
echo "cppcheck: ${#sources[@]} sources in $((SECONDS - started)) s: $([[ $cppcheck_failed == 0 ]] && echo clean || echo FINDINGS)"

exit $((tidy_failed | cppcheck_failed))
