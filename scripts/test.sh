#!/usr/bin/env bash
# The test command: installs what is missing (Debian packages), builds every
# preset and runs every suite. Usage: scripts/test.sh [preset...]
#   presets with suites: linux linux-asan linux-tsan win64 win32; the win32
#   suites run under 32-bit Wine in a virtual machine (scripts/i686-vm.sh),
#   whose image is built once per machine in ~/.cache/zelk, alongside the
#   builds; fuzz (clang) runs each libFuzzer target for about a minute.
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

# The i686 test machine: its own packages (without the recommended GUI), and
# its image made ready while the presets build.
vm_pid=""
if printf '%s\n' "${presets[@]}" | grep -qx win32; then
  vm_packages=(qemu-system-x86 mmdebstrap e2fsprogs busybox-static cpio)
  vm_missing=()
  for p in "${vm_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || vm_missing+=("$p")
  done
  if [ ${#vm_missing[@]} -gt 0 ]; then
    echo "== installing: ${vm_missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    [ ${#missing[@]} -gt 0 ] || $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${vm_missing[@]}" >/dev/null
  fi
  mkdir -p build/reports
  scripts/i686-vm.sh image >build/reports/i686-vm-image.txt 2>&1 &
  vm_pid=$!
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
if [ -n "$vm_pid" ]; then
  wait "$vm_pid" || { echo "== i686 machine image: FAILED"; cat build/reports/i686-vm-image.txt; }
fi
for i in "${!presets[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "== tests ${presets[$i]}"
  cat "build/reports/${presets[$i]}.txt"
  [ $rc -eq 0 ] || { echo "== ${presets[$i]}: FAILED"; status=1; }
done
exit $status
