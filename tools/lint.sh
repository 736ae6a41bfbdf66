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
# Environment: CLANG_TIDY (default clang-tidy-14), CPPCHECK (default
# cppcheck), JOBS (default: the number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build-lint}" && cd "${1:-$root/build-lint}" && pwd)"
clang_tidy="${CLANG_TIDY:-clang-tidy-14}"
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
# clang-tidy 14 cannot read this code as the compiler does, for three
# reasons; each is answered without changing what our code means:
#
# 1. It does not know the name c++23 that CMake passes for g++ 12: the later
#    -std=c++2b (the same language, by clang 14's name for it) wins.
# 2. libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L,
#    that is with conditionally trivial special members (P0848), which
#    clang implements from version 16 on; clang 14 says 201907L, so
#    std::expected (platform::Result and platform::Status) is not declared.
#    Raising __cpp_concepts by a define is no way out: libstdc++'s <variant>
#    and <optional> then take the P0848 forms too and fail to compile. A
#    stand-in <expected> with the standard interface, written below and
#    found first through -isystem, declares it instead. The checks see our
#    code exactly as it is; only the inside of std::expected differs.
# 3. `if consteval` in libstdc++'s std::is_constant_evaluated crashes some
#    clang-tidy 14 checks (the statement has no condition, and they assume
#    one). Without __cpp_if_consteval libstdc++ calls the builtin instead,
#    with the same meaning.
#
# libbacktrace's header sits in g++'s private include folder, which clang
# does not search; a link to that one header is put beside the stand-in.
shim="$build/lint-include"
mkdir -p "$shim"
ln -sf "$(g++ -print-file-name=include)/backtrace.h" "$shim/backtrace.h"
cat >"$shim/expected" <<'EOF'
// Stand-in for libstdc++'s <expected>, for clang-tidy 14 only: written by
// tools/lint.sh, never compiled into anything.
#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
 public:
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> &&
             !is_same_v<remove_cvref_t<G>, in_place_t> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  template <class G>
  friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to std::expected"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() : value_(in_place) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& value)
      : value_(in_place, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& error) : error_(in_place, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error) : error_(in_place, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args)
      : value_(in_place, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : error_(in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& value) {
    value_.emplace(std::forward<U>(value));
    error_.reset();
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G> error) {
    error_.emplace(std::move(error).error());
    value_.reset();
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    error_.reset();
    return value_.emplace(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return value_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr const T* operator->() const noexcept { return &*value_; }
  constexpr T* operator->() noexcept { return &*value_; }
  constexpr const T& operator*() const& noexcept { return *value_; }
  constexpr T& operator*() & noexcept { return *value_; }
  constexpr T&& operator*() && noexcept { return std::move(*value_); }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(*error_);
    return *value_;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(*error_);
    return *value_;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(*error_);
    return std::move(*value_);
  }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class T2, class E2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }

 private:
  optional<T> value_;
  optional<E> error_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  template <class G>
  constexpr expected(const unexpected<G>& error) : error_(in_place, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error) : error_(in_place, std::move(error).error()) {}
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : error_(in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class G>
  constexpr expected& operator=(unexpected<G> error) {
    error_.emplace(std::move(error).error());
    return *this;
  }
  constexpr void emplace() noexcept { error_.reset(); }

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(*error_);
  }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

 private:
  optional<E> error_;
};

}  // namespace std
EOF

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
    --extra-arg=-std=c++2b --extra-arg=-isystem"$shim" --extra-arg=-U__cpp_if_consteval \
    "$source" >"$log" 2>&1; then
    touch "$log.failed"
  fi
}
export -f tidy_one
# The source root as a literal inside the header filter's regular expression.
root_re="$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
export clang_tidy db root root_re shim logs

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
# (std, posix), so it needs none of the workarounds above; the system's
# headers are not searched, and findings in them would not be ours anyway.
started=$SECONDS
cppcheck_failed=0
"$cppcheck" --project="$db/compile_commands.json" --std=c++20 --library=posix \
  --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --suppress='*:/usr/*' \
  --quiet -j "$jobs" --cppcheck-build-dir="$(mkdir -p "$build/cppcheck" && echo "$build/cppcheck")" \
  2>&1 || cppcheck_failed=1
echo "cppcheck: ${#sources[@]} sources in $((SECONDS - started)) s: $([[ $cppcheck_failed == 0 ]] && echo clean || echo FINDINGS)"

exit $((tidy_failed | cppcheck_failed))
