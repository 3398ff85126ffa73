#!/usr/bin/env bash
# The test command: installs what is missing (Debian packages), builds every
# preset and runs every suite. Usage: scripts/test.sh [preset...]
#   presets with suites: linux linux-asan linux-tsan win64; win32 is built
#   and its export tables checked (these machines cannot run 32-bit code);
#   fuzz (clang) runs each libFuzzer target for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan linux-tsan win64 win32 fuzz)

packages=(cmake ninja-build g++ openjdk-17-jdk-headless junit5 googletest libhdrhistogram-java
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
          binutils-mingw-w64-x86-64 wine64 clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Each wine run needs a private prefix; one per checkout keeps runs apart.
export ZELK_WINEPREFIX="${ZELK_WINEPREFIX:-$PWD/build/wineprefix}"

for p in "${presets[@]}"; do
  echo "== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
done

# The suites of different presets mostly wait (time limits, retries, wine's
# start-up): run them side by side, then print each preset's report whole.
mkdir -p build/reports
pids=()
for p in "${presets[@]}"; do
  ctest --preset "$p" >"build/reports/$p.txt" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!presets[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "== tests ${presets[$i]}"
  cat "build/reports/${presets[$i]}.txt"
  [ $rc -eq 0 ] || { echo "== ${presets[$i]}: FAILED"; status=1; }
done
exit $status
