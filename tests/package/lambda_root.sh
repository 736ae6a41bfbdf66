#!/bin/sh
# lambda_root.sh ROOT COMMAND...: runs COMMAND chrooted into ROOT the way
# Lambda runs a function: everything read-only except a fresh /tmp, with
# /proc mounted. Run it in a mount namespace of its own (unshare --mount),
# so that these mounts end with the process and never show on the host.
set -eu
root=$1
shift
/usr/bin/mount --bind "$root" "$root"
/usr/bin/mount -o remount,bind,ro "$root"
/usr/bin/mount -t tmpfs -o mode=1777,size=64m tmpfs "$root/tmp"
/usr/bin/mount -t proc proc "$root/proc"
exec /usr/sbin/chroot "$root" "$@"
