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
          maven libmaven-install-plugin-java libmaven-compiler-plugin-java
          libmaven-resources-plugin-java libmaven-jar-plugin-java libsurefire-java tcpdump tshark
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
          binutils-mingw-w64-x86-64 wine64 clang-14 libclang-rt-14-dev)

# install_missing [apt-get option...] -- package...: installs those of the
# packages that are not installed yet (apt-get update once per run).
apt_updated=0
install_missing() {
  local opts=() missing=() p sudo=""
  while [ "$1" != "--" ]; do
    opts+=("$1")
    shift
  done
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "== installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ $apt_updated -eq 0 ]; then
    $sudo apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "${opts[@]}" "${missing[@]}" >/dev/null
}
# tshark asks whether non-root users may capture: answered no (the tests capture as root).
if ! dpkg-query -W -f='${Status}' tshark 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
fi
install_missing -- "${packages[@]}"

# The i686 test machine: its own packages (without the recommended GUI), and
# its image made ready while the presets build.
vm_pid=""
if printf '%s\n' "${presets[@]}" | grep -qx win32; then
  install_missing --no-install-recommends -- qemu-system-x86 mmdebstrap e2fsprogs busybox-static cpio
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
