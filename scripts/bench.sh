#!/usr/bin/env bash
# The side-by-side benchmark: zelk's client and server through a real JVM against the raw C++
# floor, java.net sockets and a Netty server. Every echo-server cell runs in a fresh server JVM
# with the same fixed heap flags; figures per cell: msg/s, p99, peak RSS, young collections,
# threads, the smallest per-connection share. Also: thousands of connections, an idle flood,
# the API over the raw classes on one core, process launches, native allocations per message.
# Installs what it needs (Debian: libnetty-java, libhdrhistogram-java, gnuplot-nox), brings
# build/linux-release up to date, runs, prints the table and writes build/bench/results.md and
# build/bench/chart.png. Nothing asserts a speed.
#
#   scripts/bench.sh            the full run (about ten minutes; 3 interleaved rounds, medians)
#   scripts/bench.sh --quick    one short round of fewer cells (about a minute): a smoke run
#   scripts/bench.sh --publish NAME   the full run, then copies the table and chart to
#                               bench/results/NAME.md and NAME.png (e.g. before, after)
#   scripts/bench.sh --skip zio,serve  leaves out the cells of those newer API parts
#
# Cells that need a newer part of the API (zio: receive into the caller's memory; serve: the
# serve loop and idle limits) run only when zelk.jar has it; otherwise a line says they were
# skipped. Environment: ZELK_BENCH_ROUNDS=N, ZELK_BENCH_PIN=0, ZELK_BENCH_VERBOSE=1.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=()
publish=""
skip=""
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
    --skip)
      skip=${1:-}
      shift || true
      [[ $skip =~ ^[a-z,]+$ ]] || { echo "bench: --skip needs a list like zio,serve" >&2; exit 2; }
      ;;
    -h | --help)
      sed -n '2,21s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "usage: scripts/bench.sh [--quick | --publish NAME] [--skip LIST]" >&2
      exit 2
      ;;
  esac
done

if [[ -n $publish && ${#mode[@]} -gt 0 ]]; then
  echo "bench: --publish takes the full run only" >&2
  exit 2
fi

# Whole runs are bounded: each agent answer has its own limit in the driver, and this is the
# limit for everything (a full run takes about ten minutes on a lightly loaded machine).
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
# The newer API parts this zelk.jar has: their contenders are compiled in, the rest skipped.
features=()
sources=(bench/java/zelkbench/*.java)
api_has() { javap -cp "$build/zelk.jar" "$1" 2>/dev/null | grep -qF -- "$2"; }
if api_has marlovex.corvane.api.ZelkConnection "int receive(byte[])" \
  && api_has marlovex.corvane.zelkTcpSvr "jnSvRecvInto("; then
  features+=(zio)
  sources+=(bench/java/zio/zelkbench/*.java)
fi
if api_has marlovex.corvane.api.ZelkServer " serve("; then
  features+=(serve)
  sources+=(bench/java/serve/zelkbench/*.java)
fi
javac -encoding UTF-8 --release 17 -d "$classes" -cp "$build/zelk.jar:$deps" "${sources[@]}"

# The idle flood and the cells of thousands of connections open a few thousand sockets.
ulimit -n "$(ulimit -Hn)"

out=build/bench
rm -rf "$out"
mkdir -p "$out"
status=0
timeout --kill-after=10 "$run_limit" java -cp "$classes" zelkbench.Bench "${mode[@]}" \
  --out "$out" --floor "$PWD/$build/bin/bench_floor" \
  --alloc "$PWD/$build/lib/libzelk_alloc_count.so" --libs "$PWD/$build/lib" \
  --cp "$PWD/$classes:$PWD/$build/zelk.jar:$deps" \
  --features "$(IFS=,; echo "${features[*]}")" --skip "$skip" || status=$?
[ -f "$out/results.md" ] || exit "$status"

gnuplot -e "dir='$out'" bench/chart.gp
echo "== wrote $out/results.md and $out/chart.png"
if ((status != 0)); then
  echo "bench: some cells failed (listed at the end of the table)" >&2
  exit "$status"
fi
if [[ -n $publish ]]; then
  mkdir -p bench/results
  cp "$out/results.md" "bench/results/$publish.md"
  cp "$out/chart.png" "bench/results/$publish.png"
  echo "== copied to bench/results/$publish.md and $publish.png"
fi
