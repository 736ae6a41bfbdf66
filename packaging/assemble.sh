#!/usr/bin/env bash
# Assembles a Lambda deployment package from a finished build tree: the
# executable, the HTTPS module, and every shared library either of them
# loads, with the dynamic loader itself, so that the package runs on a host
# whose C library is not Debian's (Lambda's Amazon Linux). What is bundled
# follows from their NEEDED entries alone: from package.sh's trees, whose
# module carries libcurl, nghttp2 and OpenSSL within itself, that is glibc's
# loader and libc; from a tree whose module links Debian's shared libcurl,
# its 30-odd libraries as well.
#
#   packaging/assemble.sh ARCH BUILD_TREE ZIP
#
# ARCH is x86_64 or arm64. BUILD_TREE holds `bootstrap` and
# `https_module.so` built for ARCH. Installs nothing and builds nothing
# (package.sh does both); needs patchelf, zip and the binutils of ARCH.
#
# Layout of the package, unpacked by Lambda at /var/task:
#
#   bootstrap        the executable; its ELF interpreter is
#                    /var/task/lib/<loader> and its RPATH /var/task/lib
#   https_module.so  opened by bootstrap from its own folder
#   lib/             the loader and the libraries, under their SONAMEs
#
# The executable is started directly, not through the loader named on a
# command line: only then is /proc/self/exe the executable, which the client
# needs to find the module beside it and the stack traces need to read the
# executable's own line tables. Both paths are absolute because Lambda always
# unpacks at /var/task, and an $ORIGIN would make the loader depend on /proc.
set -euo pipefail

readonly TASK_ROOT=/var/task

die() {
  echo "assemble.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || die "usage: assemble.sh x86_64|arm64 BUILD_TREE ZIP"
arch=$1
tree=$2
zip_out=$3

case "$arch" in
  x86_64)
    triplet=x86_64-linux-gnu
    loader=ld-linux-x86-64.so.2
    machine="X86-64"
    tools=""
    ;;
  arm64)
    triplet=aarch64-linux-gnu
    loader=ld-linux-aarch64.so.1
    machine="AArch64"
    tools=aarch64-linux-gnu-
    ;;
  *) die "unknown architecture '$arch' (x86_64 or arm64)" ;;
esac
# Debian's multiarch folders of ARCH: the same libraries the linker used.
lib_dirs=("/lib/$triplet" "/usr/lib/$triplet")

for tool in patchelf zip "${tools}strip" readelf; do
  command -v "$tool" >/dev/null || die "$tool is missing (packaging/package.sh installs it)"
done
for built in bootstrap https_module.so; do
  [ -f "$tree/$built" ] || die "$tree/$built is missing: build it first"
  readelf -h "$tree/$built" | grep -q "Machine:.*$machine" ||
    die "$tree/$built is not built for $arch"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/lib"

needed_libraries() {
  readelf -d --wide "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

find_library() {
  local dir
  for dir in "${lib_dirs[@]}"; do
    if [ -e "$dir/$1" ]; then
      readlink -f "$dir/$1"
      return 0
    fi
  done
  return 1
}

# The transitive closure of NEEDED entries, each library copied once under
# the name it is asked for (its SONAME), as a real file: a zip that Lambda
# unpacks keeps no symbolic links.
bundle_libraries() {
  local -A bundled=()
  local queue=("$stage/bootstrap" "$stage/https_module.so")
  while [ ${#queue[@]} -gt 0 ]; do
    local object=${queue[0]}
    queue=("${queue[@]:1}")
    local name
    for name in $(needed_libraries "$object"); do
      [ -n "${bundled[$name]:-}" ] && continue
      local source
      source=$(find_library "$name") || die "$name (needed by ${object##*/}) not found in ${lib_dirs[*]}"
      # A RUNPATH would send that library's own dependencies past the
      # executable's RPATH, to the host's folders.
      if readelf -d "$source" | grep -q '(RUNPATH)'; then
        die "$source has a RUNPATH; its dependencies would not come from the package"
      fi
      install -m 0644 "$source" "$stage/lib/$name"
      bundled[$name]=1
      queue+=("$stage/lib/$name")
    done
  done
  [ -n "${bundled[$loader]:-}" ] || die "the loader $loader is not among the libraries"
}

install -m 0755 "$tree/bootstrap" "$stage/bootstrap"
install -m 0644 "$tree/https_module.so" "$stage/https_module.so"
bundle_libraries

# The executable keeps its line tables (stack traces print file:line from
# them) and loses its symbol table; the module keeps only what the dynamic
# linker needs.
"${tools}strip" --strip-all --keep-section='.debug_*' "$stage/bootstrap"
"${tools}strip" --strip-unneeded "$stage/https_module.so"
# The kernel starts the bundled loader, which looks in the package's lib/
# first: a DT_RPATH (unlike a RUNPATH) also applies to the dependencies of
# libraries and of the module opened later, and ranks before
# LD_LIBRARY_PATH, which Lambda sets to the host's folders. The libraries
# stay byte for byte as Debian ships them (stripped already).
patchelf --set-interpreter "$TASK_ROOT/lib/$loader" --force-rpath --set-rpath "$TASK_ROOT/lib" \
  "$stage/bootstrap"
chmod 0755 "$stage/lib/$loader" # the kernel maps the interpreter only if executable

# Fixed times and sorted names, so that the same build gives the same zip.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || echo 315532800)}
find "$stage" -exec touch -h -d "@$epoch" {} +
zip_out=$(realpath -m "$zip_out")
mkdir -p "$(dirname "$zip_out")"
rm -f "$zip_out.tmp"
(cd "$stage" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort |
  TZ=UTC zip -X -9 -q "$zip_out.tmp" -@)
mv -f "$zip_out.tmp" "$zip_out"
echo "$zip_out: $(stat -c %s "$zip_out") bytes, $(ls "$stage/lib" | wc -l) libraries"
