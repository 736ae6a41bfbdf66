#!/usr/bin/env bash
# Builds Mbed TLS 3.6 (Debian 13's source package, with Debian's patches)
# as static libraries for the benchmark's floor of that candidate TLS
# library (bench/floor_tls_mbedtls.c). The package's module does not link
# it: measured against the package's OpenSSL 3.5 it costs more CPU at a
# cold delivery (see the package notes in docs/deploy.md).
#
#   packaging/static-mbedtls.sh ARCH SOURCES PREFIX
#
# ARCH is x86_64 or arm64; SOURCES the folder of downloaded and unpacked
# sources that static-curl.sh uses too; PREFIX receives include/ and lib/
# with libmbedtls.a, libmbedx509.a and libmbedcrypto.a, PREFIX.build the
# build. Built once: again only when the version or the configuration
# changes. Needs cmake, python3 (Mbed TLS's configuration script),
# dpkg-dev and the compilers of ARCH.
#
# The configuration is upstream's default (TLS 1.2 and 1.3, the PSA crypto
# core that TLS 1.3 needs) with one option added: the certificate-authority
# callback (mbedtls_ssl_conf_ca_cb), through which the floor serves the
# bundle's authorities on demand, as the module does with OpenSSL.
set -euo pipefail

# shellcheck source=packaging/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
take_arguments "$@"

# Debian 13's Mbed TLS, the 3.6 long-term-support line, pinned as OpenSSL
# is in static-curl.sh; its security fixes come as Debian 13's updates of
# this source package.
readonly MBEDTLS_VERSION=3.6.6-0.1~deb13u1
readonly MBEDTLS_SUITE=trixie

# Options set in include/mbedtls/mbedtls_config.h beyond upstream's
# defaults. The installed header is that file, so that what includes it
# sees the structures the libraries were built with.
readonly MBEDTLS_SET=(MBEDTLS_X509_TRUSTED_CERTIFICATE_CALLBACK)

build_mbedtls() {
  local tree=$1 work=$prefix.build option
  rm -rf "$prefix" "$work"
  mkdir -p "$work"
  # The configuration is edited in a copy: the unpacked tree stays Debian's.
  cp -a "$tree" "$work/source"
  for option in "${MBEDTLS_SET[@]}"; do
    python3 "$work/source/scripts/config.py" -f "$work/source/include/mbedtls/mbedtls_config.h" \
      set "$option"
  done
  cmake -S "$work/source" -B "$work/build" "${cmake_toolchain[@]}" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "-DCMAKE_C_FLAGS=$(build_flags "$tree" CPPFLAGS) $(build_flags "$tree" CFLAGS)"
  cmake --build "$work/build" -j "$jobs"
  cmake --install "$work/build"
}

mkdir -p "$sources"
exec 9>"$sources/.lock"
flock 9 # one download and unpack at a time, shared with static-curl.sh
mbedtls_tree=$(unpack_source mbedtls "$MBEDTLS_VERSION" "$MBEDTLS_SUITE")
flock -u 9

stamp=$(printf '%s\n' "$mbedtls_tree" "$(build_flags "$mbedtls_tree" CFLAGS)" "${MBEDTLS_SET[@]}")
if [ -f "$prefix/lib/libmbedtls.a" ] && [ "$(cat "$prefix/.built-as" 2>/dev/null)" = "$stamp" ]; then
  echo "Static Mbed TLS ${mbedtls_tree##*/mbedtls-} for $arch: up to date in $prefix"
  exit 0
fi
mkdir -p "$(dirname "$prefix")"
log=$prefix.log
echo "Building static Mbed TLS ${mbedtls_tree##*/mbedtls-} for $arch (log: $log)"
if ! build_mbedtls "$mbedtls_tree" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  die "the build failed; see $log"
fi
echo "$stamp" >"$prefix/.built-as"
echo "Static Mbed TLS ${mbedtls_tree##*/mbedtls-} for $arch: $prefix"
