#!/usr/bin/env bash
# Builds the Lambda deployment package for the provided.al2023 runtime.
#
#   packaging/package.sh [x86_64|arm64]          (default: x86_64)
#
# Installs what it needs with apt-get (through sudo unless root), builds a
# static HTTP(S)-only libcurl from Debian's source (packaging/static-curl.sh),
# with nghttp2 and OpenSSL (Debian 13's 3.5), the executable, and the HTTPS
# module with them linked in, and assembles them with the C library they load
# (packaging/assemble.sh). Safe to run again: it installs only what is
# missing and rebuilds only what changed; libcurl is built once.
#
# Environment:
#   BUILD  where the zips go, and the build trees below it (default: build)
#   JOBS   parallel build jobs (default: nproc)
#
# Each architecture has a tree of its own, $BUILD/x86_64 or $BUILD/arm64,
# that builds the deliverables only (no tests, so no test libraries are
# needed), with the static libcurl, nghttp2 and OpenSSL in its static-curl/;
# the project's own tree in $BUILD is left as it is. The Debian sources of
# curl, nghttp2 and OpenSSL are kept in $BUILD/debian-sources for both
# architectures.
#
# Output: $BUILD/function.zip or $BUILD/function-arm64.zip, and a copy of
# the one just made at $BUILD/lambda.zip: the file the stack template's
# CodeUri names, so that `sam deploy` uploads the package of the
# architecture packaged last.
set -euo pipefail

arch=${1:-x86_64}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build}")
jobs=${JOBS:-$(nproc)}
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

tree=$build/$arch
configure=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  # The C++ runtime's floating-point conversions call fegetround and
  # fesetround, the only functions the executable takes from libm: linked
  # in from glibc's libm.a, they spare the package libm.so.6 (465 KB zipped
  # on x86_64, 280 KB on arm64) and the loader a library at every start.
  # --as-needed then drops the libm.so.6 that g++ always adds.
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-u,fegetround,-u,fesetround"
  "-DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,--push-state,-Bstatic,-lm,--pop-state,--as-needed")
# libcurl4-openssl-dev and libnghttp2-14 (its dependency) name the
# versions of the curl and nghttp2 sources; dpkg-dev unpacks them; OpenSSL's
# build is configured by perl; lld-19 links the module. The arm64 package
# carries the C library and loader of Debian's libc6:arm64; qemu-user-static
# runs it on this host, in the package tests.
case "$arch" in
  x86_64)
    zip=$build/function.zip
    packages=(cmake make g++ pkg-config patchelf zip binutils lld-19 dpkg-dev perl libcurl4-openssl-dev)
    ;;
  arm64)
    zip=$build/function-arm64.zip
    packages=(cmake make pkg-config patchelf zip g++-aarch64-linux-gnu binutils-aarch64-linux-gnu lld-19
      dpkg-dev perl libcurl4-openssl-dev libc6:arm64 qemu-user-static)
    configure+=("-DCMAKE_TOOLCHAIN_FILE=$root/packaging/aarch64-linux-gnu.cmake")
    ;;
  *)
    echo "package.sh: unknown architecture '$arch' (x86_64 or arm64)" >&2
    exit 1
    ;;
esac

is_installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed'
}

install_missing() {
  local missing=() package
  for package in "${packages[@]}"; do
    is_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  # Debian's :arm64 libraries come from its multiarch archive.
  if [ "$arch" = arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing
cd "$root"
curl_prefix=$tree/static-curl
JOBS=$jobs packaging/static-curl.sh "$arch" "$build/debian-sources" "$curl_prefix"
# The module links the OpenSSL built there too, not the system's.
configure+=("-DHTTPS_STATIC_CURL_PREFIX=$curl_prefix")
cmake -S . -B "$tree" "${configure[@]}" >/dev/null
cmake --build "$tree" -j "$jobs" --target bootstrap https_module
packaging/assemble.sh "$arch" "$tree" "$zip"
cp -f "$zip" "$build/lambda.zip"
echo "$build/lambda.zip is the $arch package: deploy it with Architecture=$arch"
