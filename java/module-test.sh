#!/usr/bin/env bash
# module-test.sh <java> <jar> <work dir> <version>
#
# The jar as a module (marlovex.corvane), as a packager and a new user meet it:
#  - its descriptor: the version, the API and the native classes exported, the tool and the
#    relocated histogram inside;
#  - "--version" names the version on the class path and on the module path alike;
#  - a consumer module that requires it compiles against it, cannot reach the tool or the
#    histogram, and jlink makes an image of the two with the JDK's modules, in which the
#    consumer sends a request and gets its echo (the libraries coming out of the module).
set -euo pipefail
java=$1 jar=$2 work=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
bin=$(dirname "$(readlink -f "$java")")
java_home=$(dirname "$bin")
fail() { echo "module-test: FAILED: $*" >&2; exit 1; }
for t in javac jlink; do [ -x "$bin/$t" ] || fail "no $t beside $java"; done
[ -d "$java_home/jmods" ] || fail "no $java_home/jmods for jlink (Debian: openjdk-17-jdk-headless)"

rm -rf "$work"
mkdir -p "$work/cache"
cd "$work"
export XDG_CACHE_HOME=$work/cache
unset LD_LIBRARY_PATH CLASSPATH

# 1. The descriptor, as the module system reads it.
described=$("$java" -p "$jar" --describe-module marlovex.corvane) || fail "--describe-module"
echo "$described"
# (Here-strings, not pipes from echo: grep -q leaves a pipe early, which pipefail would count.)
first=${described%%$'\n'*}
[ "${first%% *}" = "marlovex.corvane@$version" ] || fail "not marlovex.corvane@$version: $first"
exports=$(sed -n 's/^exports //p' <<<"$described" | sort | tr '\n' ' ')
[ "$exports" = "marlovex.corvane marlovex.corvane.api " ] || fail "exports: $exports"
for inside in marlovex.corvane.tool marlovex.corvane.internal.hdrhistogram; do
  grep -qx "contains $inside" <<<"$described" || fail "$inside is not inside the module"
done

# 2. --version on both paths.
on_class_path=$("$java" -jar "$jar" --version) || fail "--version on the class path"
on_module_path=$("$java" -p "$jar" -m marlovex.corvane/marlovex.corvane.tool.Zelk --version) ||
  fail "--version on the module path"
for v in "$on_class_path" "$on_module_path"; do
  first=${v%%$'\n'*}
  echo "$first"
  [[ $first == "zelk $version ("* ]] || fail "--version does not name $version: $v"
  grep -q "^zelkExec .* (version $version)" <<<"$v" || fail "no library loaded: $v"
done

# 3. A consumer module: compiled against the jar, kept out of what the jar keeps inside.
src=$here/module-consumer
"$bin/javac" --release 17 -p "$jar" -d consumer --module-source-path "$src/src" \
  -m example.consumer || fail "the consumer does not compile against the module"
for hidden in Tool Histogram; do
  if "$bin/javac" --release 17 -p "$jar" --add-reads example.consumer=marlovex.corvane \
      --patch-module "example.consumer=$src/hidden" -d "hidden-$hidden" \
      "$src/src/example.consumer/module-info.java" "$src/hidden/$hidden.java" \
      >"hidden-$hidden.log" 2>&1; then
    fail "the consumer reached inside the module ($hidden)"
  fi
  grep -q "is not visible\|does not export" "hidden-$hidden.log" ||
    { cat "hidden-$hidden.log" >&2; fail "$hidden failed to compile for another reason"; }
done

# 4. jlink: an image of the consumer, zelk and the JDK modules they need; then run it.
"$bin/jlink" --module-path "$java_home/jmods:$jar:consumer" --add-modules example.consumer \
  --output image --no-header-files --no-man-pages --strip-debug >jlink.log 2>&1 ||
  { cat jlink.log >&2; fail "jlink refused the module"; }
modules=$(image/bin/java --list-modules) || fail "the image's java does not run"
grep -qx "marlovex.corvane@$version" <<<"$modules" ||
  fail "the image lacks marlovex.corvane@$version: $modules"
out=$(image/bin/java -m example.consumer/example.Main 2>&1) ||
  { echo "$out" >&2; fail "the consumer failed in the image"; }
echo "$out"
[ "$out" = "echo: from a jlink image (comp 3)" ] || fail "unexpected answer: $out"
echo "module-test: OK: marlovex.corvane@$version described, --version on both paths," \
  "inside kept inside, a jlink image ran"
