#!/usr/bin/env bash
# licence-test.sh <java> <source dir> <work dir> <pom> <jar>...
#
# The licence travels with every artefact: each jar holds META-INF/LICENSE and META-INF/NOTICE,
# byte for byte the LICENSE and NOTICE at the root of the sources (the Apache License 2.0, and
# the notice naming the bundled histogram's licence); the POM names the licence, the developers
# and the repository.
set -euo pipefail
java=$1 src=$2 work=$3 pom=$4
shift 4
jartool=$(dirname "$(readlink -f "$java")")/jar
fail() { echo "licence-test: FAILED: $*" >&2; exit 1; }

grep -q "Apache License" "$src/LICENSE" && grep -q "Version 2.0, January 2004" "$src/LICENSE" ||
  fail "$src/LICENSE is not the Apache License 2.0"
grep -q "HdrHistogram" "$src/NOTICE" && grep -q "CC0" "$src/NOTICE" ||
  fail "$src/NOTICE does not name the bundled histogram's licence"
rm -rf "$work"
mkdir -p "$work"
n=0
for jar in "$@"; do
  n=$((n + 1))
  mkdir "$work/$n"
  (cd "$work/$n" && "$jartool" xf "$jar" META-INF/LICENSE META-INF/NOTICE) ||
    fail "$jar cannot be read"
  for f in LICENSE NOTICE; do
    [ -f "$work/$n/META-INF/$f" ] || fail "$jar lacks META-INF/$f"
    cmp -s "$src/$f" "$work/$n/META-INF/$f" || fail "$jar: META-INF/$f differs from $src/$f"
  done
  echo "licence and notice in $jar"
done
for element in "<licenses>" "<name>Apache License, Version 2.0</name>" \
    "<url>https://www.apache.org/licenses/LICENSE-2.0.txt</url>" "<developers>" "<scm>" \
    "<connection>scm:git:"; do
  grep -qF "$element" "$pom" || fail "$pom lacks $element"
done
echo "licence-test: OK: $n jars carry the licence and the notice; the POM names them"
