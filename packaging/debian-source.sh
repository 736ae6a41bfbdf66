# Sourced by the scripts that build static libraries from Debian's source
# packages (static-curl.sh, static-mbedtls.sh): their arguments, fetching a
# source package with apt lists of their own, unpacking it with Debian's
# patches, and Debian's build flags.

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# The arguments every such script takes, ARCH SOURCES PREFIX: ARCH is
# x86_64 or arm64 (cross-compiled with Debian's aarch64-linux-gnu tools),
# SOURCES the folder of downloaded and unpacked sources, shared by both
# architectures, PREFIX where the libraries go. Sets arch, sources, prefix,
# root (the project's folder), triplet, deb_arch, cmake_toolchain (the
# options that make CMake build for ARCH) and jobs.
take_arguments() {
  [ $# -eq 3 ] || die "usage: ${0##*/} x86_64|arm64 SOURCES PREFIX"
  arch=$1
  sources=$(realpath -m "$2")
  prefix=$(realpath -m "$3")
  root=$(cd "$(dirname "$0")/.." && pwd)
  case "$arch" in
    x86_64) triplet=x86_64-linux-gnu deb_arch=amd64 cmake_toolchain=() ;;
    arm64)
      triplet=aarch64-linux-gnu deb_arch=arm64
      cmake_toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/packaging/aarch64-linux-gnu.cmake")
      ;;
    *) die "unknown architecture '$arch' (x86_64 or arm64)" ;;
  esac
  jobs=${JOBS:-$(nproc)}
}

# apt-get with a source list, lists and cache of its own for SUITE (a
# Debian release's code name) under SOURCES: the machine's apt
# configuration and state stay as they are. apt checks the archive's
# signature on the Release file, and every downloaded file against the
# hashes in the signed index.
apt_sources() {
  local dir=$sources/apt-$1
  shift
  apt-get -qq -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" "$@"
}

declare -A lists_updated=()
update_lists() {
  local suite=$1 dir=$sources/apt-$1
  [ -z "${lists_updated[$suite]:-}" ] || return 0
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  printf '%s\n' "deb-src http://deb.debian.org/debian $suite main" \
    "deb-src http://deb.debian.org/debian-security $suite-security main" >"$dir/sources.list"
  # As root apt downloads as its own unprivileged user, which must be able
  # to write there.
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$dir/lists/partial" "$dir/cache/archives/partial"
  fi
  apt_sources "$suite" update >&2
  lists_updated[$suite]=1
}

# Downloads source package PACKAGE at VERSION from SUITE, or its newest
# version there when the archive no longer has that one, and prints the
# path of its .dsc.
download_source() {
  local package=$1 version=$2 suite=$3 download=$sources/download/$1
  echo "Fetching Debian's source of $package $version ($suite)" >&2
  update_lists "$suite"
  rm -rf "$download"
  mkdir -p "$download"
  [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$download"
  if ! (cd "$download" && apt_sources "$suite" source --download-only "$package=$version" >&2); then
    echo "${0##*/}: $package $version is gone from the archive; using its newest version" >&2
    (cd "$download" && apt_sources "$suite" source --download-only "$package" >&2)
  fi
  local dsc=("$download/${package}_"*.dsc)
  [ -f "${dsc[0]}" ] || die "no $package .dsc was downloaded"
  echo "${dsc[0]}"
}

# Unpacks PACKAGE's source from SUITE with Debian's patches into
# SOURCES/PACKAGE-VERSION (once) and prints that path. dpkg-source checks
# the sizes and checksums of the tarballs against the .dsc (and its
# signature where a Debian keyring is installed). A function named in the
# fourth argument finishes the tree before it is taken.
unpack_source() {
  local package=$1 version=$2 suite=$3 finish=${4:-}
  local tree=$sources/$package-$version
  if [ -f "$tree/.unpacked" ]; then
    readlink -f "$tree"
    return
  fi
  local dsc unpacked
  dsc=$(download_source "$package" "$version" "$suite")
  unpacked=${dsc##*/"${package}"_}
  unpacked=$sources/$package-${unpacked%.dsc}
  if [ ! -f "$unpacked/.unpacked" ]; then
    rm -rf "$unpacked" "$unpacked.tmp"
    # Without a Debian keyring gpgv cannot check the .dsc's own signature,
    # and says so at length; apt has vouched for the file already.
    dpkg-source -q -x "$dsc" "$unpacked.tmp" 2>&1 | { grep -v '^gpgv:' || true; } >&2
    [ -z "$finish" ] || "$finish" "$unpacked.tmp"
    touch "$unpacked.tmp/.unpacked"
    mv "$unpacked.tmp" "$unpacked"
  fi
  # A newer version stands in for the pinned one from now on, so that the
  # archive is not asked again at every run.
  [ "$unpacked" = "$tree" ] || ln -sfn "${unpacked##*/}" "$tree"
  echo "$unpacked"
}

# Debian's hardening flags for ARCH (FLAG of TREE), without debug
# information (the module is stripped) and with a section per function, so
# that the module's link drops what it never calls. Source paths are mapped
# to the tree's own name, not to the folder the flags are asked from.
build_flags() {
  local tree=$1 flag=$2
  DEB_HOST_ARCH=$deb_arch DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" \
    DEB_CFLAGS_MAINT_STRIP=-g \
    DEB_CFLAGS_MAINT_APPEND="-ffunction-sections -fdata-sections -ffile-prefix-map=$tree=${tree##*/}" \
    dpkg-buildflags --get "$flag"
}

