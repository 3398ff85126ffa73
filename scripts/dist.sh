#!/usr/bin/env bash
# The distribution jar: builds the presets linux-release and win32 (the i686
# DLLs), and win64 in Release (build/dist-win64), then makes
#   build/dist/zelk-<version>.jar   the Java classes with the natives of
#                                   linux-x86_64, windows-x86, windows-x86_64
#   build/dist/zelk-<version>.pom   its POM, for a local Maven repository:
#     mvn install:install-file -Dfile=build/dist/zelk-<version>.jar \
#                              -DpomFile=build/dist/zelk-<version>.pom
# Installs missing Debian packages first (scripts/setup.sh, and the mingw-w64
# cross compilers). Downloads nothing else. Usage: scripts/dist.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >/dev/null
cross=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
       binutils-mingw-w64-x86-64)
missing=()
for p in "${cross[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

for p in linux-release win32; do
  echo "== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
done
# The win64 preset is a Debug build for the suites under wine; the jar gets a
# Release build of the same toolchain, without suites.
echo "== build win64 (Release, build/dist-win64)"
cmake -S . -B build/dist-win64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-x86_64.cmake" \
  -DZELK_TESTS=OFF -DZELK_BENCH=OFF >/dev/null
cmake --build build/dist-win64

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux-release/CMakeCache.txt)
[ -n "$version" ] || { echo "dist: no project version in build/linux-release" >&2; exit 1; }
mkdir -p build/dist
jar=build/dist/zelk-$version.jar
jar_tool=$(sed -n 's/^Java_JAR_EXECUTABLE:FILEPATH=//p' build/linux-release/CMakeCache.txt)
cmake -DJAR_TOOL="${jar_tool:-jar}" -DCLASSES=build/linux-release/java/classes \
  -DMAIN=marlovex.corvane.tool.Zelk -DOUT="$jar" \
  "-DNATIVES=linux-x86_64=build/linux-release/lib;windows-x86=build/win32/bin;windows-x86_64=build/dist-win64/bin" \
  -P java/make-jar.cmake
sed "s/@VERSION@/$version/g" java/pom.xml.in >"build/dist/zelk-$version.pom"
echo "== $jar"
unzip -l "$jar" | awk '/marlovex\/corvane\/native\/.+\..+/ { print "  " $4 " (" $1 " bytes)" }'
echo "== build/dist/zelk-$version.pom"
