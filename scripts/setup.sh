#!/usr/bin/env bash
# Installs the Debian packages that building and testing zelk on Linux need, and only those
# that are missing: cmake, ninja-build, g++, a JDK 17 (openjdk-17-jdk-headless), junit5,
# googletest and libhdrhistogram-java (zelk load's latency histogram). Runs apt-get update first; needs root (or sudo) only when something is missing.
#
#   scripts/setup.sh           install what is missing
#   scripts/setup.sh --check   list what is missing; status 1 when anything is
set -euo pipefail

check_only=0
case "${1:-}" in
  --check) check_only=1 ;;
  "") ;;
  -h | --help)
    sed -n '2,8s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "usage: scripts/setup.sh [--check]" >&2
    exit 2
    ;;
esac

jdk17() {
  command -v java >/dev/null && command -v javac >/dev/null || return 1
  local v
  v=$(javac -version 2>&1 | awk '{print $2}')
  [[ ${v%%.*} =~ ^[0-9]+$ ]] && ((${v%%.*} >= 17))
}

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
jdk17 || missing+=(openjdk-17-jdk-headless)
[[ -f /usr/share/java/junit-platform-console-standalone.jar ]] || missing+=(junit5)
[[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=(googletest)
[[ -f /usr/share/java/hdrhistogram.jar ]] || missing+=(libhdrhistogram-java)

if ((${#missing[@]} == 0)); then
  echo "setup: all build and test packages are installed"
  exit 0
fi
if ((check_only)); then
  echo "setup: missing: ${missing[*]}"
  exit 1
fi
if ! command -v apt-get >/dev/null; then
  echo "setup: no apt-get on this machine; install by hand: ${missing[*]}" >&2
  exit 1
fi
as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing ${missing[*]} needs root, and there is no sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update
# A release without JDK 17 packages gets its default JDK (17 or later serves).
for i in "${!missing[@]}"; do
  if [[ ${missing[$i]} == openjdk-17-jdk-headless ]] &&
    ! apt-cache show openjdk-17-jdk-headless >/dev/null 2>&1; then
    missing[i]=default-jdk-headless
  fi
done
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
echo "setup: done"
