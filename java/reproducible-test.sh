#!/usr/bin/env bash
# reproducible-test.sh <work dir> <source dir>
#
# Builds what the distribution jar is made of twice, from two copies of the sources at
# different paths into build directories at different paths: the Linux libraries, the classes,
# the jar with the libraries inside, the sources and javadoc jars (Release, as scripts/dist.sh
# builds them), and the i686 DLLs (mingw-w64). Passes when every file is byte for byte the same
# in both: no build path, source path, clock or link time inside.
set -euo pipefail
work=$1 src=$2

fail() { echo "reproducible-test: FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
parts=(CMakeLists.txt LICENSE NOTICE cmake core jni svr cli exec platform java)

# build <copy dir>: copies the sources there and builds both configurations.
build() {
  local d=$1
  mkdir -p "$d/sources"
  (cd "$src" && cp -r "${parts[@]}" "$d/sources/")
  cmake -S "$d/sources" -B "$d/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_JAVA=ON \
    -DZELK_TESTS=OFF -DZELK_BENCH=OFF -DZELK_WERROR=ON >"$d/linux.log" 2>&1
  cmake --build "$d/linux" --target zelk_natives_jar zelk_javadoc >>"$d/linux.log" 2>&1
  cmake -S "$d/sources" -B "$d/i686" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$d/sources/cmake/toolchains/mingw-i686.cmake" \
    -DZELK_TESTS=OFF -DZELK_BENCH=OFF -DZELK_WERROR=ON >"$d/i686.log" 2>&1
  cmake --build "$d/i686" --target zelkSvr zelkCli zelkExec >>"$d/i686.log" 2>&1
}
a=$work/a
b=$work/second-copy/elsewhere
build "$a" &
pa=$!
build "$b" &
pb=$!
wait $pa || { tail -30 "$a"/*.log >&2; fail "the first build failed"; }
wait $pb || { tail -30 "$b"/*.log >&2; fail "the second build failed"; }

files=()
for d in "$a/linux/dist" "$a/linux/lib" "$a/i686/bin"; do
  for f in "$d"/*.jar "$d"/*.so "$d"/*.dll; do
    [ -f "$f" ] && files+=("${f#"$a"/}")
  done
done
[ ${#files[@]} -ge 9 ] || fail "only ${#files[@]} files to compare: ${files[*]}"
status=0
for f in "${files[@]}"; do
  ha=$(sha256sum <"$a/$f" | cut -c1-64)
  hb=$(sha256sum <"$b/$f" 2>/dev/null | cut -c1-64 || echo missing)
  if [ "$ha" = "$hb" ]; then
    echo "same      $ha  $f"
  else
    echo "DIFFERENT $ha  $f  (second: $hb)"
    status=1
  fi
done
[ $status -eq 0 ] || fail "the two builds differ"
echo "reproducible-test: OK: ${#files[@]} files identical in two builds at different paths"
