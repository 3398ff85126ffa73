#!/usr/bin/env bash
# maven-round-trip.sh <work dir> <jar> <sources jar> <javadoc jar> <pom> <java>
#
# Installs zelk into an empty local Maven repository (jar, sources, javadoc, POM) with the
# command docs/distribution.md gives (scripts/maven-install.sh: Debian's maven, offline, with
# Debian's repository alone), then builds the consumer project beside this script, which
# depends on marlovex.corvane:zelk by its coordinates, and runs it: a request and its echo on
# loopback through the API, the libraries coming out of the jar.
#
# Offline: the only remote repository is Debian's /usr/share/maven-repo, as a file: mirror, and
# -o with aether.offline.protocols=file lets Maven read it and nothing else. A failure says
# whose it is: "the machine" (a plugin or library Maven needs is not installed: a Debian package
# is missing) or "the artifact" (zelk's jar or POM).
set -euo pipefail
work=$1 jar=$2 sources=$3 javadoc=$4 pom=$5 java=$6
java_home=$(dirname "$(dirname "$(readlink -f "$java")")")
here=$(cd "$(dirname "$0")" && pwd)
repo=$work/repo

fail() { echo "maven-round-trip: FAILED ($1): $2" >&2; exit 1; }
command -v mvn >/dev/null || fail "the machine" "no mvn (apt-get install maven)"
version=$(sed -n 's:^  <version>\(.*\)</version>$:\1:p' "$pom" | head -1)
[ -n "$version" ] || fail "the artifact" "no version in $pom"

rm -rf "$work"
mkdir -p "$work" "$repo"
cat >"$work/settings.xml" <<XML
<settings>
  <localRepository>$repo</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>
  </mirrors>
</settings>
XML
mvn_offline() {
  JAVA_HOME=$java_home mvn -B -o -Daether.offline.protocols=file -s "$work/settings.xml" "$@"
}

# Whose fault a failed Maven run is, from its log.
diagnose() {
  local log=$1 what=$2
  tail -40 "$log" >&2
  if grep -q "marlovex.corvane:zelk" "$log" && grep -qi "could not \(find\|resolve\)\|failed to read artifact descriptor\|invalid pom\|non-parseable" "$log"; then
    fail "the artifact" "$what: Maven could not use marlovex.corvane:zelk (see above)"
  fi
  if grep -qi "COMPILATION ERROR" "$log"; then
    fail "the artifact" "$what: the consumer does not compile against the installed jar"
  fi
  if grep -qi "offline mode\|could not be resolved\|could not resolve\|Plugin .* or one of its dependencies" "$log"; then
    fail "the machine" "$what: Maven lacks a plugin or library offline; install the Debian package that carries it (libmaven-*-java, libsurefire-java)"
  fi
  fail "unclassified" "$what failed (see above)"
}

# 1. install, with the sources and javadoc jars beside the jar, as the documented command does
#    from the files scripts/dist.sh makes
mkdir -p "$work/dist"
cp "$jar" "$work/dist/zelk-$version.jar"
cp "$sources" "$work/dist/zelk-$version-sources.jar"
cp "$javadoc" "$work/dist/zelk-$version-javadoc.jar"
cp "$pom" "$work/dist/zelk-$version.pom"
JAVA_HOME=$java_home "$here/../scripts/maven-install.sh" "$work/dist" "$repo" \
  >"$work/install.log" 2>&1 || diagnose "$work/install.log" "scripts/maven-install.sh"
dir=$repo/marlovex/corvane/zelk/$version
for pair in "$jar=zelk-$version.jar" "$sources=zelk-$version-sources.jar" \
            "$javadoc=zelk-$version-javadoc.jar" "$pom=zelk-$version.pom"; do
  cmp -s "${pair%%=*}" "$dir/${pair#*=}" || fail "the artifact" "$dir/${pair#*=} is not what was installed"
done

# 2. a project that depends on the coordinates: built offline, then run
cp -r "$here/maven-consumer" "$work/consumer"
(cd "$work/consumer" && mvn_offline -Dzelk.version="$version" package) \
  >"$work/build.log" 2>&1 || diagnose "$work/build.log" "the consumer's build"
grep -q "BUILD SUCCESS" "$work/build.log" || diagnose "$work/build.log" "the consumer's build"
out=$(cd "$work" && env -u LD_LIBRARY_PATH XDG_CACHE_HOME="$work/cache" \
  "$java_home/bin/java" -cp "consumer/target/zelk-consumer-1.jar:$dir/zelk-$version.jar" \
  example.Example 2>&1) || { echo "$out" >&2; fail "the artifact" "the consumer failed"; }
echo "$out"
[ "$out" = "echo: from a Maven build (comp 3)" ] || fail "the artifact" "unexpected answer: $out"
echo "maven-round-trip: OK: installed $version (jar, sources, javadoc, POM) into $repo, built and ran a consumer"
