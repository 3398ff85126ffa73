#!/usr/bin/env bash
# The distribution: builds the preset linux-release and Release builds of the i686 and x86-64
# Windows DLLs (build/dist-win32, build/dist-win64), then makes in build/dist:
#   zelk-<version>.jar          the Java classes with the natives of linux-x86_64, windows-x86
#                               and windows-x86_64, and the histogram of "zelk load" (relocated);
#                               runs as the tool: java -jar zelk-<version>.jar --help
#   zelk-<version>-sources.jar  the Java sources
#   zelk-<version>-javadoc.jar  the API documentation
#   zelk-<version>.pom          the POM, for a Maven repository:
#     mvn install:install-file -Dfile=zelk-<version>.jar -DpomFile=zelk-<version>.pom \
#         -Dsources=zelk-<version>-sources.jar -Djavadoc=zelk-<version>-javadoc.jar
#   zelk.lua                    the capture dissector (tshark -X lua_script:zelk.lua ...)
#   zelk-<version>.tar.gz       all of the above, the README and the docs/ it links, LICENSE
#                               and NOTICE (every jar carries them too, in META-INF)
# Reproducible: the same commit gives the same bytes (entries stamped with SOURCE_DATE_EPOCH,
# by default the commit's time; sorted; natives built without paths or link times inside).
# Installs missing Debian packages first (scripts/setup.sh, and the mingw-w64 cross compilers).
# Downloads nothing else. Usage: scripts/dist.sh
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

echo "== build linux-release"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release
# The win32 and win64 presets build the suites (with the fault seam compiled
# in); the jar gets Release builds of the same toolchains, without suites or
# seam.
for arch in i686:win32 x86_64:win64; do
  echo "== build ${arch#*:} (Release, build/dist-${arch#*:})"
  cmake -S . -B "build/dist-${arch#*:}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-${arch%%:*}.cmake" \
    -DZELK_TESTS=OFF -DZELK_BENCH=OFF -DZELK_FAULTS=OFF >/dev/null
  cmake --build "build/dist-${arch#*:}"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux-release/CMakeCache.txt)
[ -n "$version" ] || { echo "dist: no project version in build/linux-release" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH
java=$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' build/linux-release/CMakeCache.txt)
java=${java:-java}
out=build/dist
rm -rf "$out"
mkdir -p "$out"
jar=$out/zelk-$version.jar
cmake -DJAVA="$java" -DCLASSES=build/linux-release/java/classes -DVERSION="$version" \
  -DMAIN=marlovex.corvane.tool.Zelk -DOUT="$jar" \
  "-DNATIVES=linux-x86_64=build/linux-release/lib;windows-x86=build/dist-win32/bin;windows-x86_64=build/dist-win64/bin" \
  -DBUNDLE=/usr/share/java/hdrhistogram.jar \
  -DBUNDLE_NOTICE=/usr/share/doc/libhdrhistogram-java/copyright \
  -P java/make-jar.cmake
legal=(--file META-INF/LICENSE=LICENSE --file META-INF/NOTICE=NOTICE)
"$java" java/JarMaker.java --out "$out/zelk-$version-sources.jar" --tree java/src "${legal[@]}"
"$java" java/JarMaker.java --out "$out/zelk-$version-javadoc.jar" \
  --tree build/linux-release/java/javadoc "${legal[@]}"
cp "build/linux-release/dist/zelk-$version.pom" "$out/"
cp dissector/zelk.lua "$out/"
cp README.md LICENSE NOTICE "$out/"
rm -rf "$out/docs"
cp -r docs "$out/docs"
files=("zelk-$version.jar" "zelk-$version-sources.jar" "zelk-$version-javadoc.jar"
       "zelk-$version.pom" zelk.lua README.md LICENSE NOTICE docs)
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  --mode=u=rwX,go=rX --transform="s,^,zelk-$version/," -C "$out" -cf - "${files[@]}" |
  gzip -9n >"$out/zelk-$version.tar.gz"
rm -r "$out/README.md" "$out/LICENSE" "$out/NOTICE" "$out/docs"

echo "== $jar"
unzip -l "$jar" | awk '/marlovex\/corvane\/native\/.+\..+/ { print "  " $4 " (" $1 " bytes)" }'
echo "== build/dist (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
(cd "$out" && sha256sum -- *)
