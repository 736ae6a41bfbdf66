#!/usr/bin/env bash
# Builds the static libcurl that the packaged HTTPS module links, the
# nghttp2 it uses for HTTP/2 and the OpenSSL it uses for TLS: Debian's own
# source packages, with Debian's patches, as position-independent static
# libraries. libcurl is configured for HTTP and HTTPS only, with that
# OpenSSL and nghttp2, and nothing else; OpenSSL for a TLS client.
#
#   packaging/static-curl.sh ARCH SOURCES PREFIX
#
# ARCH is x86_64 or arm64 (cross-compiled with Debian's aarch64-linux-gnu
# tools). SOURCES is a folder for the downloaded and unpacked sources,
# shared by both architectures. PREFIX receives include/ and lib/ with
# libcurl.a, libnghttp2.a, libssl.a and libcrypto.a; PREFIX.build holds the
# builds. Installs nothing: package.sh installs dpkg-dev, cmake, perl and
# the compilers.
#
# Both steps are done once: a source is fetched again only for another
# version, and the libraries are built again only when a version or the
# configuration changes, so a second `make package` builds neither.
#
# Why: Debian's libcurl links LDAP, RTMP with GnuTLS, Kerberos, SSH, IDN,
# PSL, brotli and zstd, 30 libraries that the package would carry (about
# 4.5 MB zipped) and that the module would load at its first post, although
# the client speaks HTTP and HTTPS only. Debian's libnghttp2.a cannot serve:
# it is built for executables (-fPIE), and its references to the C library
# cannot go into a shared object.
#
# OpenSSL is Debian 13's 3.5, a long-term-support release, rather than
# Debian 12's 3.0, whose upstream support has ended: 3.5 decodes
# certificates about four times faster (a 220 KB bundle of 145 authorities,
# SSL_CTX_load_verify_locations: 11 ms of CPU against 30 to 40 ms on a quiet
# machine), and loading a host's bundle is most of what a cold delivery
# costs. Its source package builds here as it is; its libraries take about
# 2.6 minutes on two cores. Its security fixes come as Debian 13's updates
# of the source package pinned below (OPENSSL_VERSION), from upstream's 3.5
# long-term-support line (supported until April 2030): a new pin rebuilds.
#
# OpenSSL rather than Mbed TLS 3.6 (the one other TLS library that libcurl
# supports, that is well kept and whose licence lets the package ship under
# any terms): measured by `make bench` on twins of the delivery floor, Mbed
# TLS makes a cold delivery cost about 1.6 times the CPU with the test CA's
# P-256 chain and 0.9 to 1.3 times with an RSA one (its elliptic-curve code
# has no assembly: one ECDSA P-256 verification takes it about a
# millisecond, each X25519 operation half of one), although it is a third
# of the size and of the resident memory. Nor can Debian 12's curl 7.88 speak
# TLS 1.3 over Mbed TLS, and upstream's 3.6 line is supported only until
# March 2027. See the package notes in docs/deploy.md.
set -euo pipefail

# shellcheck source=packaging/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
take_arguments "$@"
native=$(dpkg --print-architecture)

# The releases the project's own build links, so that the package carries
# the same code, with the same fixes, as the tests ran: the version of
# libcurl4-openssl-dev for curl, of libnghttp2-14 for nghttp2.
installed_version() {
  dpkg-query -W -f='${Version}' "$1:$native" 2>/dev/null ||
    die "$1 is not installed: its version names the source to build"
}

# Debian 13's OpenSSL, pinned: the newest version in the index is not always
# in the archive yet (nor in the mirror this machine reaches).
readonly OPENSSL_VERSION=3.5.7-1~deb13u2
readonly OPENSSL_SUITE=trixie

# curl's last two patches turn the tree into the GnuTLS and NSS flavours;
# Debian builds its OpenSSL flavour with both taken off again.
openssl_flavour() {
  local tree=$1 last_two patch
  last_two=$(grep -v '^\s*\(#\|$\)' "$tree/debian/patches/series" | tail -n 2 | tr '\n' ' ')
  [ "$last_two" = "90_gnutls.patch 99_nss.patch " ] ||
    die "unexpected last patches in curl's series: $last_two"
  for patch in 99_nss.patch 90_gnutls.patch; do
    patch -s -R -p1 -d "$tree" <"$tree/debian/patches/$patch"
  done
}

# libcrypto and libssl alone (no tools, tests or documentation), static and
# PIC, with Debian's target for ARCH and its hardening flags, as a TLS
# client needs them: TLS 1.2 and 1.3 with the key exchanges (ML-KEM among
# them), signatures and ciphers that public servers and certificate
# authorities use, and nothing of what such a client never touches. Each
# algorithm left out is one that the first TLS context no longer builds a
# method for: the options below take some 0.6 ms (a fifth) off
# SSL_CTX_new, and 2.9 MB off libcrypto.a.
openssl_options=(
  "debian-$deb_arch" --prefix="$prefix" --libdir=lib
  # The module never loads a configuration file (nor does libcurl, see
  # below): OpenSSL's defaults hold on every host, whatever OPENSSL_CONF
  # says. The folder is Amazon Linux's own; only the default certificate
  # locations, which the module does not use, are derived from it.
  --openssldir=/etc/pki/tls no-autoload-config
  no-shared no-module no-dso no-engine no-legacy no-apps no-tests no-docs no-comp
  # Other protocols and services: DTLS, QUIC, SRP, OCSP and its HTTP
  # client, CMS, CMP, time-stamping, certificate transparency.
  no-dtls no-quic no-srtp no-srp no-http no-ocsp no-cms no-cmp no-ts no-ct
  # National, obsolete or password-hashing algorithms, and signatures no
  # public authority issues: DSA, binary curves, ML-DSA and SLH-DSA.
  no-aria no-bf no-camellia no-cast no-des no-gost no-idea no-md4 no-mdc2 no-rc2 no-rc4
  no-rc5 no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-blake2 no-siphash
  no-cmac no-siv no-ocb no-scrypt no-argon2 no-dsa no-ec2m no-ml-dsa no-slh-dsa
  # What the default security level refuses anyway (TLS 1.0 and 1.1) or no
  # public server needs of a client: finite-field Diffie-Hellman (its TLS
  # 1.3 groups and TLS 1.2 suites; every server offers ECDHE), pre-shared
  # keys, NPN (ALPN replaced it), the deprecated TLS 1.2 curves, AES-CBC
  # multi-block writes, RFC 3779 and protocol traces. Measured on the
  # delivery floor: about a twentieth less CPU at a cold delivery, 0.1 MiB
  # less resident, 210 KB less code.
  no-tls1 no-tls1_1 no-dh no-psk no-nextprotoneg no-tls-deprecated-ec no-multiblock
  no-rfc3779 no-ssl-trace
  # Faster P-256 and P-521, as Debian builds it for 64-bit targets.
  enable-ec_nistp_64_gcc_128
)

build_openssl() {
  local tree=$1 work=$prefix.build/openssl cross=()
  [ "$arch" = x86_64 ] || cross=(--cross-compile-prefix="$triplet-")
  rm -rf "$work"
  mkdir -p "$work"
  (
    cd "$work"
    "$tree/Configure" "${openssl_options[@]}" "${cross[@]}" \
      CFLAGS="$(build_flags "$tree" CFLAGS)" CPPFLAGS="$(build_flags "$tree" CPPFLAGS)"
    make -j "$jobs" build_libs
    make install_dev
  )
  local upstream=${tree##*/openssl-}
  grep -q "^# *define OPENSSL_VERSION_TEXT  *\"OpenSSL ${upstream%%-*} " \
    "$prefix/include/openssl/opensslv.h" || die "OpenSSL ${upstream%%-*}'s headers are not in $prefix"
}

# libnghttp2 alone (no tools), static and PIC, with the upstream CMake
# build, which Debian's patches keep up to date: Debian builds with
# autotools regenerated from configure.ac, and CMake is here already.
set_nghttp2_options() {
  local tree=$1
  nghttp2_options=(
    "${cmake_toolchain[@]}" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    "-DCMAKE_C_FLAGS=$(build_flags "$tree" CPPFLAGS) $(build_flags "$tree" CFLAGS)"
  )
}

build_nghttp2() {
  local tree=$1 work=$prefix.build/nghttp2
  cmake -S "$tree" -B "$work" "${nghttp2_options[@]}"
  cmake --build "$work" -j "$jobs"
  cmake --install "$work"
}

# zlib alone (libz.a, its headers and zlib.pc), static and PIC, for
# libcurl's gzip decoding: Debian's libz.a is not built for a shared
# object. Its configure script builds in the source folder, so it runs in
# a copy.
build_zlib() {
  local tree=$1 work=$prefix.build/zlib
  rm -rf "$work"
  cp -a "$tree" "$work"
  (
    cd "$work"
    CHOST=$triplet CC="$triplet-gcc" \
      CFLAGS="$(build_flags "$tree" CPPFLAGS) $(build_flags "$tree" CFLAGS) -fPIC" \
      ./configure --static --prefix="$prefix" --libdir="$prefix/lib"
    make -j "$jobs" libz.a
    make install-libs
  )
}

# Everything but HTTP(S) over OpenSSL with HTTP/2 is left out. The shipped
# configure is used: the Debian patches that touch configure.ac change only
# the LDAP and GSS-API checks, and both are off here.
curl_options=(
  --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --host="$triplet" --prefix="$prefix"
  --disable-shared --enable-static --with-pic --disable-dependency-tracking
  --with-openssl="$prefix" --with-nghttp2="$prefix"
  # The module names the certificate authorities itself, from SSL_CERT_FILE
  # or SSL_CERT_DIR, else from the host's own bundle: Debian's compiled-in
  # paths would be wrong on Amazon Linux.
  --without-ca-bundle --without-ca-path --without-ca-fallback
  # No openssl.cnf: Debian's compiled-in /usr/lib/ssl is absent on Lambda
  # anyway, and so the TLS settings are OpenSSL's defaults on every host,
  # whatever OPENSSL_CONF says.
  --disable-openssl-auto-load-config
  # Name lookups in a thread of their own, as in Debian's build: a lookup
  # then ends at the connect timeout without signals, which the synchronous
  # resolver could only do with alarm() and a long jump out of getaddrinfo.
  --enable-threaded-resolver
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  # Unused by the module; Basic and Digest authentication to a proxy stay.
  --disable-cookies --disable-alt-svc --disable-hsts --disable-doh --disable-mime --disable-netrc
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets
  --disable-get-easy-options --disable-headers-api --disable-progress-meter
  --disable-manual --disable-libcurl-option
  # A gzip answer is decoded (the module asks for gzip); nothing else is
  # asked for.
  --with-zlib="$prefix" --without-brotli --without-zstd
  --without-libpsl --without-libidn2 --without-librtmp --without-libssh2 --without-libssh
  --without-wolfssh --without-libgsasl --without-gssapi --without-hyper
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-zsh-functions-dir --without-fish-functions-dir
)

build_curl() {
  local tree=$1 work=$prefix.build/curl
  rm -rf "$work"
  mkdir -p "$work"
  (
    cd "$work"
    # OpenSSL, nghttp2 and zlib from PREFIX alone, found through their .pc
    # files.
    export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
    "$tree/configure" "${curl_options[@]}" CC="$triplet-gcc" \
      CFLAGS="$(build_flags "$tree" CFLAGS)" CPPFLAGS="$(build_flags "$tree" CPPFLAGS)" \
      LDFLAGS="$(build_flags "$tree" LDFLAGS)"
    make -j "$jobs" -C lib
    make -C lib install
    make -C include install
  )
  local config=$work/lib/curl_config.h
  grep -q '^#define USE_NGHTTP2 1' "$config" || die "curl was configured without nghttp2"
  grep -q '^#define USE_OPENSSL 1' "$config" || die "curl was configured without OpenSSL"
  grep -q '^#define HAVE_LIBZ 1' "$config" || die "curl was configured without zlib"
}

build_all() {
  local openssl_tree=$1 nghttp2_tree=$2 zlib_tree=$3 curl_tree=$4 stamp=$5
  local log=$prefix.build/build.log
  rm -rf "$prefix" "$prefix.build"
  mkdir -p "$prefix.build"
  echo "Building static OpenSSL ${openssl_tree##*/openssl-}, nghttp2 ${nghttp2_tree##*/nghttp2-}," \
    "zlib ${zlib_tree##*/zlib-} and libcurl ${curl_tree##*/curl-} for $arch (log: $log)"
  if ! (build_openssl "$openssl_tree" && build_nghttp2 "$nghttp2_tree" &&
    build_zlib "$zlib_tree" && build_curl "$curl_tree") >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "the build failed; see $log"
  fi
  echo "$stamp" >"$prefix/.built-as"
}

mkdir -p "$sources"
exec 9>"$sources/.lock"
flock 9 # one download and unpack at a time, for either architecture
openssl_tree=$(unpack_source openssl "$OPENSSL_VERSION" "$OPENSSL_SUITE")
nghttp2_tree=$(unpack_source nghttp2 "$(installed_version libnghttp2-14)" bookworm)
zlib_tree=$(unpack_source zlib "$(installed_version zlib1g)" bookworm)
curl_tree=$(unpack_source curl "$(installed_version libcurl4-openssl-dev)" bookworm openssl_flavour)
flock -u 9

set_nghttp2_options "$nghttp2_tree"
stamp=$(printf '%s\n' "$openssl_tree" "$(build_flags "$openssl_tree" CFLAGS)" "${openssl_options[@]}" \
  "$nghttp2_tree" "${nghttp2_options[@]}" "$zlib_tree" "$(build_flags "$zlib_tree" CFLAGS)" \
  "$curl_tree" "$(build_flags "$curl_tree" CFLAGS)" "${curl_options[@]}")
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/.built-as" 2>/dev/null)" = "$stamp" ]; then
  echo "Static libcurl ${curl_tree##*/curl-} for $arch: up to date in $prefix"
  exit 0
fi
build_all "$openssl_tree" "$nghttp2_tree" "$zlib_tree" "$curl_tree" "$stamp"
echo "Static libcurl ${curl_tree##*/curl-} for $arch: $prefix"
