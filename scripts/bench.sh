#!/usr/bin/env bash
# The side-by-side benchmark: zelk's client and server through a real JVM against the raw C++
# floor, java.net.Socket and a Netty server; process launches against ProcessBuilder; native
# allocations per message. Installs what it needs (Debian: libnetty-java, libhdrhistogram-java,
# gnuplot-nox), brings build/linux-release up to date, runs, prints the table and writes
# build/bench/results.md and build/bench/chart.png. Nothing asserts a speed.
#
#   scripts/bench.sh            the full run (a few minutes; 5 interleaved rounds, medians)
#   scripts/bench.sh --quick    one short round (well under a minute): a smoke run
#   scripts/bench.sh --publish NAME   the full run, then copies the table and chart to
#                               bench/results/NAME.md and NAME.png (e.g. before, after)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=()
publish=""
while (($# > 0)); do
  a=$1
  shift
  case "$a" in
    --quick) mode=(--quick) ;;
    --publish)
      publish=${1:-}
      shift || true
      [[ $publish =~ ^[a-z0-9-]+$ ]] || { echo "bench: --publish needs a name like before" >&2; exit 2; }
      ;;
    -h | --help)
      sed -n '2,11s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "usage: scripts/bench.sh [--quick | --publish NAME]" >&2
      exit 2
      ;;
  esac
done

if [[ -n $publish && ${#mode[@]} -gt 0 ]]; then
  echo "bench: --publish takes the full run only" >&2
  exit 2
fi

# Whole runs are bounded: each agent answer has its own limit in the driver, and this is the
# limit for everything (a full run takes about three minutes on an idle machine).
run_limit=900

missing=()
for p in libnetty-java libhdrhistogram-java gnuplot-nox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "== installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
scripts/setup.sh >/dev/null

build=build/linux-release
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null

# Debian's netty-all.jar is an empty shell: name the module jars.
jars=/usr/share/java
deps=$jars/netty-buffer.jar:$jars/netty-common.jar:$jars/netty-transport.jar
deps=$deps:$jars/netty-codec.jar:$jars/netty-resolver.jar:$jars/hdrhistogram.jar
classes=$build/bench-classes
rm -rf "$classes"
javac -encoding UTF-8 --release 17 -d "$classes" -cp "$build/zelk.jar:$deps" bench/java/zelkbench/*.java

out=build/bench
rm -rf "$out"
mkdir -p "$out"
timeout --kill-after=10 "$run_limit" java -cp "$classes" zelkbench.Bench "${mode[@]}" \
  --out "$out" --floor "$PWD/$build/bin/bench_floor" \
  --alloc "$PWD/$build/lib/libzelk_alloc_count.so" --libs "$PWD/$build/lib" \
  --cp "$PWD/$classes:$PWD/$build/zelk.jar:$deps"

gnuplot -e "dir='$out'" bench/chart.gp
echo "== wrote $out/results.md and $out/chart.png"
if [[ -n $publish ]]; then
  mkdir -p bench/results
  cp "$out/results.md" "bench/results/$publish.md"
  cp "$out/chart.png" "bench/results/$publish.png"
  echo "== copied to bench/results/$publish.md and $publish.png"
fi
