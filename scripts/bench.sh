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
#   scripts/bench.sh            the full run (about a quarter of an hour; 3 interleaved rounds,
#                               medians)
#   scripts/bench.sh --quick    one short round of fewer cells (about a minute): a smoke run
#   scripts/bench.sh --publish NAME   the full run, then copies the table and chart to
#                               bench/results/NAME.md and NAME.png (e.g. before, after)
#   scripts/bench.sh --skip zio,serve  leaves out the cells of those newer API parts
#
# Cells that need a newer part of the API (zio: receive into the caller's memory; serve: the
# serve loop and idle limits) run only when zelk.jar has it; otherwise a line says they were
# skipped. The native load generator (bench_load) drives the serve loop against Netty and an
# epoll floor (bench_epoll_floor) at thousands of connections, with server CPU and system calls
# (perf stat) per message, and, with JDK 25, virtual-thread cells. Environment:
# ZELK_BENCH_ROUNDS=N, ZELK_BENCH_PIN=0, ZELK_BENCH_VERBOSE=1, ZELK_BENCH_LOAD_THREADS=N,
# ZELK_BENCH_BASELINE=DIR (another build's zelk.jar and lib/, measured beside this one).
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
      sed -n '2,24s/^# \{0,1\}//p' "$0"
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
# limit for everything (a full run takes about a quarter of an hour on a lightly loaded machine).
run_limit=1800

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
# perf counts the servers' system calls; without it those figures are left out.
if ! command -v perf >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends linux-perf \
    >/dev/null 2>&1 || echo "bench: no perf (linux-perf): system calls per message not counted" >&2
fi
scripts/setup.sh >/dev/null

build=build/linux-release
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null

# Debian's netty-all.jar is an empty shell: name the module jars.
jars=/usr/share/java
deps=$jars/netty-buffer.jar:$jars/netty-common.jar:$jars/netty-transport.jar
deps=$deps:$jars/netty-codec.jar:$jars/netty-resolver.jar:$jars/hdrhistogram.jar
# A JVM with virtual threads for their cells; without one they are skipped with a note.
vt_home=/usr/lib/jvm/temurin-25-jdk-amd64
[ -x "$vt_home/bin/javac" ] || vt_home=""

# compile_agents JAR CLASSES: the agents for one build of zelk into CLASSES (and, with a JVM that
# has virtual threads, CLASSES-vt); sets $features to the newer API parts that JAR has (their
# contenders are compiled in, the rest skipped).
compile_agents() {
  local jar=$1 out=$2 sources=(bench/java/zelkbench/*.java)
  rm -rf "$out" "$out-vt"
  features=()
  api_has() { javap -cp "$jar" "$1" 2>/dev/null | grep -qF -- "$2"; }
  if api_has marlovex.corvane.api.ZelkConnection "int receive(byte[])" \
    && api_has marlovex.corvane.zelkTcpSvr "jnSvRecvInto("; then
    features+=(zio)
    sources+=(bench/java/zio/zelkbench/*.java)
  fi
  if api_has marlovex.corvane.api.ZelkServer " serve("; then
    features+=(serve)
    sources+=(bench/java/serve/zelkbench/*.java)
  fi
  javac -encoding UTF-8 --release 17 -d "$out" -cp "$jar:$deps" "${sources[@]}"
  if [[ -n $vt_home && " ${features[*]} " == *" zio "* ]]; then
    "$vt_home/bin/javac" -encoding UTF-8 --release 21 -d "$out-vt" -cp "$out:$jar:$deps" \
      bench/java/vthreads/zelkbench/*.java
  fi
}

classes=$build/bench-classes
compile_agents "$build/zelk.jar" "$classes"
extra=(--epoll-floor "$PWD/$build/bin/bench_epoll_floor" --native-load "$PWD/$build/bin/bench_load")
if [ -d "$classes-vt" ]; then
  extra+=(--vt-java "$vt_home/bin/java" --vt-cp "$PWD/$classes-vt:$PWD/$classes:$PWD/$build/zelk.jar:$deps")
fi

# ZELK_BENCH_BASELINE=DIR: another build of zelk (its zelk.jar and lib/, e.g. build/linux-release
# of a clean clone of an older commit, or that clone itself) whose contenders run beside these.
if [[ -n ${ZELK_BENCH_BASELINE:-} ]]; then
  base=$(cd "$ZELK_BENCH_BASELINE" && pwd)
  [ -f "$base/zelk.jar" ] || base=$base/build/linux-release
  if [[ ! -f $base/zelk.jar || ! -d $base/lib ]]; then
    echo "bench: ZELK_BENCH_BASELINE needs a build directory with zelk.jar and lib/" >&2
    exit 2
  fi
  own_features=("${features[@]}")
  compile_agents "$base/zelk.jar" "$build/bench-classes-base"
  extra+=(--base-cp "$PWD/$build/bench-classes-base:$base/zelk.jar:$deps" --base-libs "$base/lib"
          --base-features "$(IFS=,; echo "${features[*]}")")
  if [ -d "$build/bench-classes-base-vt" ]; then
    extra+=(--base-vt-cp "$PWD/$build/bench-classes-base-vt:$PWD/$build/bench-classes-base:$base/zelk.jar:$deps")
  fi
  features=("${own_features[@]}")
fi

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
  --features "$(IFS=,; echo "${features[*]}")" --skip "$skip" "${extra[@]}" \
  --build-id "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- \
    2>/dev/null || echo +changes)" || status=$?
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
