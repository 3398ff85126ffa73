#!/usr/bin/env bash
# one-jar-tool-test.sh <java> <jar> <work dir> <version>
#
# The tool from the jar alone, as a new user runs it: the jar copied into an empty directory,
# nothing else on the class path, no java.library.path, the cache directory inside the work
# directory. "--version" must name the version; "load" (which needs the latency histogram the
# jar carries) must run against "serve --echo" from the same jar, on the free port it names.
set -euo pipefail
java=$1 jar=$2 work=$3 version=$4
fail() { echo "one-jar-tool-test: FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/only" "$work/cache"
cp "$jar" "$work/only/zelk-$version.jar"
cd "$work/only"
export XDG_CACHE_HOME=$work/cache
unset LD_LIBRARY_PATH CLASSPATH
run() { "$java" -jar "zelk-$version.jar" "$@"; }

v=$(run --version) || fail "--version failed"
echo "$v"
echo "$v" | head -1 | grep -q "^zelk $version (" || fail "--version does not name $version"

"$java" -jar "zelk-$version.jar" serve --port 0 --echo --quiet >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
trap 'kill $serve 2>/dev/null || true' EXIT
for _ in $(seq 150); do
  grep -q "listening on port " "$work/serve.err" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/serve.err")
[ -n "$port" ] || { cat "$work/serve.err" >&2; fail "serve did not start"; }
out=$(run load --host 127.0.0.1 --port "$port" --count 500 --connections 2 2>&1) ||
  { echo "$out" >&2; fail "load failed"; }
echo "$out"
echo "$out" | grep -qi "class path\|NoClassDefFound" && fail "load missed classes"
echo "one-jar-tool-test: OK: --version and load from zelk-$version.jar alone"
