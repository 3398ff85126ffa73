#!/usr/bin/env bash
# maven-install.sh [DIR [LOCAL_REPOSITORY]]
#
# Installs zelk into a local Maven repository: zelk-<version>.jar with its POM and its sources
# and javadoc jars, from DIR (default build/dist, where scripts/dist.sh puts them), into
# LOCAL_REPOSITORY (default Maven's own, ~/.m2/repository). Then a project depends on
# marlovex.corvane:zelk:<version> (Gradle: mavenLocal()).
#
# It needs nothing but Debian's packages: Maven (package maven) and its install plugin
# (libmaven-install-plugin-java), read from Debian's repository /usr/share/maven-repo. Maven runs
# offline with that repository as the one mirror (aether.offline.protocols=file lets it read a
# file: repository while offline), and the plugin is named by its coordinates: offline, Maven
# cannot look up what the prefix "install:" stands for. With Maven Central at hand, the plain
#   mvn install:install-file -Dfile=zelk-<v>.jar -DpomFile=zelk-<v>.pom \
#       -Dsources=zelk-<v>-sources.jar -Djavadoc=zelk-<v>-javadoc.jar
# does the same.
set -euo pipefail
dir=${1:-build/dist}
repo=${2:-}
debian=/usr/share/maven-repo
plugins=$debian/org/apache/maven/plugins/maven-install-plugin

fail() { echo "maven-install: $*" >&2; exit 1; }
command -v mvn >/dev/null || fail "no mvn (apt-get install maven)"
[ -d "$dir" ] || fail "no directory $dir (scripts/dist.sh makes build/dist)"
dir=$(cd "$dir" && pwd)
poms=("$dir"/zelk-*.pom)
[ ${#poms[@]} -eq 1 ] && [ -f "${poms[0]}" ] || fail "not one zelk-<version>.pom in $dir"
version=$(basename "${poms[0]}" .pom)
version=${version#zelk-}
for f in "zelk-$version.jar" "zelk-$version-sources.jar" "zelk-$version-javadoc.jar"; do
  [ -f "$dir/$f" ] || fail "no $f in $dir"
done
# The newest install plugin Debian's repository holds whole (its jar, not only its POM).
plugin=$(for v in "$plugins"/*/; do
  v=$(basename "$v")
  [ -f "$plugins/$v/maven-install-plugin-$v.jar" ] && echo "$v"
done | sort -V | tail -1)
[ -n "$plugin" ] || fail "no maven-install-plugin in $debian (apt-get install libmaven-install-plugin-java)"

settings=$(mktemp)
trap 'rm -f "$settings"' EXIT
{
  echo "<settings>"
  [ -z "$repo" ] || echo "  <localRepository>$(mkdir -p "$repo" && cd "$repo" && pwd)</localRepository>"
  echo "  <offline>true</offline>"
  echo "  <mirrors>"
  echo "    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file://$debian</url></mirror>"
  echo "  </mirrors>"
  echo "</settings>"
} >"$settings"
cd "$dir"
mvn -B -q -Dstyle.color=never -s "$settings" -Daether.offline.protocols=file \
  "org.apache.maven.plugins:maven-install-plugin:$plugin:install-file" \
  -Dfile="zelk-$version.jar" -DpomFile="zelk-$version.pom" \
  -Dsources="zelk-$version-sources.jar" -Djavadoc="zelk-$version-javadoc.jar"
echo "maven-install: installed marlovex.corvane:zelk:$version${repo:+ into $repo}"
