#!/usr/bin/env bash
# The soak: both TCP libraries in one real JVM on loopback, a thread-per-
# connection echo server and N client threads with random lengths and comps,
# every byte and comp checked, then connect/close cycles; descriptors and
# resident memory sampled throughout. Prints figures; exits 1 when a check
# failed. Brings build/linux-release up to date first (ZELK_BUILD_DIR=<dir>
# takes another build as it is) and runs in a fresh temporary directory,
# where the libraries' logs are left.
#   bench/soak/soak.sh [--threads N] [--seconds S] [--cycles C] [--seed X]
#   defaults: 8 threads, 60 s of traffic, 100000 cycles (about 3 minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

build=${ZELK_BUILD_DIR:-}
if [[ -z $build ]]; then
  build=$root/build/linux-release
  (cd "$root" && { [[ -f $build/build.ninja ]] || cmake --preset linux-release >/dev/null; } &&
    cmake --build --preset linux-release >/dev/null)
fi
build=$(cd "$build" && pwd)
classes=$build/bench/soak/classes
if [[ ! -d $classes ]]; then
  echo "soak: $classes missing: build with ZELK_JAVA and ZELK_BENCH on" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-soak.XXXXXX")
echo "soak: logs in $dir"
cd "$dir"
# A heap fixed and touched up front, so resident memory shows the libraries,
# not the heap growing.
exec java -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Djava.library.path="$build/lib" \
  -cp "$build/zelk.jar:$classes" marlovex.corvane.soak.Soak "$@"
