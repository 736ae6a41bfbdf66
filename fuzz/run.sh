#!/usr/bin/env bash
# Builds the fuzz targets when needed and runs each one for a bounded time,
# all at once, each on FUZZ_JOBS worker processes. Prints executions and
# coverage per target; fails when any target finds a crash, a leak, a
# timeout or an out-of-memory input, leaving the input in the build folder
# (its path is printed).
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     worker processes per target (default 1; more uses -fork)
#   FUZZ_TARGETS  which targets (default: all of them)
#   FUZZ_BUILD    build folder (default: build-fuzz at the source root)
#
# New inputs go to a working corpus in the build folder; the seeds under
# fuzz/corpus/ are only read, so the run leaves the source tree unchanged.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
read -r -a targets <<<"${FUZZ_TARGETS:-decode_finding decode_payload parse_threshold card_json read_refusal kept_finding reader_differential ca_scan callback}"

# clang 19: the first clang whose C++20 concepts level lets libstdc++'s
# <expected> compile (see fuzz/CMakeLists.txt).
packages=(clang-19 libclang-rt-19-dev nlohmann-json3-dev cmake make libcurl4-openssl-dev)
install_missing() {
  local missing=() package
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFUZZ=ON -DBUILD_TESTING=OFF \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; exit 1; }
}

# Input length limits: room for the largest seed, or for any threshold text.
max_len() {
  case $1 in
    parse_threshold) echo 256 ;;
    reader_differential) echo 8192 ;;  # below the nesting limit by construction
    *) echo 16384 ;;
  esac
}

dict() {
  case $1 in
    parse_threshold) echo "$here/number.dict" ;;
    ca_scan) echo "$here/pem.dict" ;;
    *) echo "$here/json.dict" ;;
  esac
}

run_target() {
  local target=$1 work="$build/corpus/$1" findings="$build/findings/$1"
  mkdir -p "$work" "$findings"
  local parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
  "$build/fuzz/fuzz_$target" "${parallel[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$(max_len "$target")" -dict="$(dict "$target")" \
    -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "$here/corpus/$target" >"$build/logs/$target.log" 2>&1
}

# "#RUNS ... cov: C ft: F corp: N" from the last status line of a log.
summary() {
  local log=$1 line
  line=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  [ -n "$line" ] || { echo "no status line"; return; }
  local runs cov ft corp
  runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$line")
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$line")
  ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$line")
  corp=$(sed -E 's/.*corp: ([0-9]+).*/\1/' <<<"$line")
  echo "executions $runs  cov $cov  ft $ft  corpus $corp"
}

install_missing
mkdir -p "$build"
build_targets
mkdir -p "$build/logs"

symbolizer=$(command -v llvm-symbolizer-19 || echo /usr/lib/llvm-19/bin/llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "Fuzzing ${targets[*]} for ${seconds}s each ($jobs worker(s) per target)"
declare -A pids
for target in "${targets[@]}"; do
  run_target "$target" &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  printf '%-20s %s\n' "$target" "$(summary "$build/logs/$target.log")"
  found=$(find "$build/findings/$target" -type f -newer "$build/build.log" 2>/dev/null || true)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    echo "  FAILED (exit $status); log: $build/logs/$target.log"
    grep -E 'ERROR: |SUMMARY: |property broken|detail: ' "$build/logs/$target.log" | head -n 8 | sed 's/^/  /'
    for file in $found; do echo "  input kept: $file"; done
  fi
done
exit "$failed"
