#!/usr/bin/env bash
# Writes packaging/https_module.order: the functions of the package's HTTPS
# module that cold deliveries run, which its linker then lays out side by
# side. Run it after `make build` and `make package` (x86_64) when the
# module's code or libraries change; a stale list costs resident memory,
# never correctness.
#
# The samples run through the local run, each in a fresh process of the
# package's bootstrap under callgrind, trusting a full bundle (Debian's with
# the local test CA appended, as on Lambda). Callgrind names every function
# that ran, not a sample of them. A function whose input section is larger
# than the 64 KiB that one page fault maps (the AVX-512 AES-GCM code is one
# 700 KB section) is left out: it would carry the whole section in among the
# hot code.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build}")
tree=$build/x86_64
layout=$tree/https_module.layout
for needed in "$build/tools/localrun" "$tree/bootstrap" "$layout"; do
  [ -e "$needed" ] || {
    echo "hot-functions.sh: $needed is missing: make build and make package first" >&2
    exit 1
  }
done
if ! command -v valgrind >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends valgrind
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The local run kills the wrapper after the response; valgrind, left
# running, exits at its next request to the closed Runtime API and then
# writes the whole profile. Its output goes to a file of its own: the
# local run would wait for the end of a pipe that it held.
cat >"$work/bootstrap" <<EOF
#!/bin/sh
cat /etc/ssl/certs/ca-certificates.crt "\$SSL_CERT_FILE" >"$work/bundle-\$\$.pem"
SSL_CERT_FILE="$work/bundle-\$\$.pem" valgrind --tool=callgrind --demangle=no \\
  --compress-strings=no --compress-pos=no --dump-line=no \\
  --callgrind-out-file="$work/profile.%p" "$tree/bootstrap" >"$work/log-\$\$" 2>&1 &
wait
EOF
chmod +x "$work/bootstrap"
"$build/tools/localrun" --bootstrap "$work/bootstrap" "$root"/samples/*.json >"$work/localrun.log"
while pgrep -f "callgrind-out-file=$work/" >/dev/null; do sleep 0.2; done
grep -q "successfully sent" "$work"/log-* || {
  cat "$work"/log-* >&2
  echo "hot-functions.sh: no card was delivered" >&2
  exit 1
}

python3 - "$work" "$layout" "$root/packaging/https_module.order" <<'EOF'
import glob, re, sys

work, layout, out = sys.argv[1:]
window = 64 * 1024

# Functions that ran in the module: "fn=" names a function with costs of
# its own, "cfn=" one it called; "'2" marks a recursion level.
ran = set()
for path in glob.glob(work + "/profile.*"):
    obj = called_obj = None
    for line in open(path, errors="replace"):
        key, _, value = line.rstrip("\n").partition("=")
        if key == "ob":
            obj = value
        elif key == "cob":
            called_obj = value
        elif key in ("fn", "cfn"):
            owner = called_obj if key == "cfn" and called_obj else obj
            # Code that callgrind could not name shows as its address.
            if owner and owner.endswith("/https_module.so") and not value.startswith("0x"):
                ran.add(re.sub(r"'\d+$", "", value))
            if key == "cfn":
                called_obj = None

# lld's map: the column where a line's name starts tells an output section
# (Out), an input section (In: file and section) and a symbol that the input
# section above it defines (Symbol).
section_size = {}
size = None
with open(layout) as lines:
    header = next(lines)
    symbol_column = header.index("Symbol")
    for line in lines:
        fields = line.split(maxsplit=4)
        if len(fields) < 5:
            continue
        column = len(line) - len(fields[4].lstrip())
        if column >= symbol_column:
            if size is not None:
                section_size.setdefault(fields[4].strip(), size)
        else:
            size = int(fields[2], 16) if ":(" in fields[4] else None

hot = sorted(name for name in ran if section_size.get(name, 0) <= window)
with open(out, "w") as listing:
    listing.write("\n".join(hot) + "\n")
print(f"{out}: {len(hot)} functions ({len(ran) - len(hot)} left out)")
EOF
