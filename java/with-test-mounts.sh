#!/usr/bin/env bash
# with-test-mounts.sh <dir> <library dir> <version> <java> <java args>...
#
# Runs the JVM of the loader suites with two real file systems it must cope
# with, mounted in a private mount namespace (unshare -m: nothing is visible
# outside the JVM, nothing is left behind):
#   <dir>/noexec    a tmpfs mounted noexec           -> -Dzelk.test.noexec=<dir>/noexec
#   <dir>/readonly  a tmpfs remounted read-only,     -> -Dzelk.test.readonly=<dir>/readonly
#                   holding filled/<version>/linux-x86_64/ with the libraries
#                   of <library dir>, and an empty empty/
# Where no mount namespace can be made (no root, no CAP_SYS_ADMIN), the JVM
# runs without those properties and the suites fall back to directories the
# loader cannot use for other reasons.
set -euo pipefail
dir=$1 libdir=$2 version=$3 java=$4
shift 4

mkdir -p "$dir/noexec" "$dir/readonly"
mounted() {
  mount -t tmpfs -o noexec,size=64m zelk-noexec "$dir/noexec" &&
    mount -t tmpfs -o size=64m zelk-readonly "$dir/readonly" &&
    mkdir -p "$dir/readonly/filled/$version/linux-x86_64" "$dir/readonly/empty" &&
    cp "$libdir"/libzelk*.so "$dir/readonly/filled/$version/linux-x86_64/" &&
    mount -o remount,ro "$dir/readonly"
}
if [ "${1:-}" = --inside ]; then
  shift
  if mounted; then
    exec "$java" -Dzelk.test.noexec="$dir/noexec" -Dzelk.test.readonly="$dir/readonly" "$@"
  fi
  echo "with-test-mounts: mounting failed; running without real noexec/read-only file systems"
  exec "$java" "$@"
fi
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
  unshare -m true 2>/dev/null; then
  exec unshare -m --propagation private "$0" "$dir" "$libdir" "$version" "$java" --inside "$@"
fi
echo "with-test-mounts: no private mount namespace here; running without real noexec/read-only file systems"
exec "$java" "$@"
