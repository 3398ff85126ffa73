#!/bin/sh
# The whole fault sweep (tests/faults): every variant of every scenario, in
# parallel parts, then the totals: runs and outcomes by kind, and every
# finding line. The test command runs one slice of it (tests/faults/sweep.h).
#   scripts/fault-sweep.sh [preset]     (default linux; built if needed)
# ZELK_BUILD_DIR=<dir> runs that build as it is.
set -eu
cd "$(dirname "$0")/.."
preset=${1:-linux}
if [ -z "${ZELK_BUILD_DIR:-}" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target svr_sweep cli_sweep exec_sweep >/dev/null
  build=build/$preset
else
  build=$ZELK_BUILD_DIR
fi
case "$preset" in
  win*) run="$PWD/cmake/wine-run.sh"; exe=.exe
        export ZELK_WINEPREFIX=${ZELK_WINEPREFIX:-$PWD/$build/wineprefix} ;;
  *) run=""; exe="" ;;
esac
top=$PWD
case "$build" in /*) top="" ;; esac
out=$build/fault-sweep
rm -rf "$out"
mkdir -p "$out"
parts=4
pids=""
for prog in svr_sweep cli_sweep exec_sweep; do
  i=0
  while [ $i -lt $parts ]; do
    d=$out/$prog-$i
    mkdir -p "$d"
    (set +e; cd "$d" || exit 1
     ZELK_FAULT_STRIDE=1 $run "${top:+$top/}$build/bin/$prog$exe" --zelk_shard=$i/$parts >out.txt 2>&1
     echo "exit $?" >>out.txt) &
    pids="$pids $!"
    i=$((i + 1))
  done
done
for p in $pids; do wait "$p" || true; done

cat "$out"/*/out.txt | grep -E '^\[(finding|known)\]' | sort || true
cat "$out"/*/out.txt | awk '
  /^\[sweep\]/ && !/not called/ {
    for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) sum[kv[1]] += kv[2]
  }
  /^\[sweep\]/ && /not called/ { idle++ }
  END {
    printf "sweep: %d variants, %d runs: %d handled (failure reported and logged), " \
           "%d absorbed (success, right bytes), %d not reached, %d known findings, " \
           "%d skipped (known hangs), %d findings; %d cases with the call not made\n",
           sum["variants"], sum["runs"], sum["handled"], sum["absorbed"], sum["not-reached"],
           sum["known"], sum["skipped"], sum["findings"], idle
  }'
if grep -q '^exit [^0]' "$out"/*/out.txt; then
  echo "some parts failed: see $out/*/out.txt"
  exit 1
fi
