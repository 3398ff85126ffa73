#!/usr/bin/env bash
# check-symbol-versions.sh <glibc floor> <library>...
#
# The Linux libraries must load on systems older than the build machine:
#  - they need no versioned symbol of the C++ runtime or of libgcc
#    (GLIBCXX_*, CXXABI_*, GCC_*): both are linked in statically;
#  - they need no shared library besides libc and the dynamic loader;
#  - the highest GLIBC_ version they need is at most <glibc floor>;
#  - they export nothing but their JNI entry points (Java_*, JNI_OnLoad).
# Prints each library's needs (the floor first) and exits 1 on any breach.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <glibc floor> <library>..." >&2
  exit 2
fi
floor=$1
shift

status=0
highest_all=0
for lib in "$@"; do
  dyn=$(objdump -T "$lib")
  versions=$(printf '%s\n' "$dyn" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' |
    tr -d '()' | sort -uV)
  glibc=$(printf '%s\n' "$versions" | sed -n 's/^GLIBC_//p' | sort -V | tail -n 1)
  echo "$(basename "$lib"): highest GLIBC_ needed: ${glibc:-none}"
  runtime=$(printf '%s\n' "$versions" | grep -E '^(GLIBCXX|CXXABI|GCC)_' || true)
  if [ -n "$runtime" ]; then
    echo "FAIL: needs C++ runtime or libgcc symbol versions:" $runtime
    printf '%s\n' "$dyn" | grep -E '\((GLIBCXX|CXXABI|GCC)_' | sed 's/^/  /'
    status=1
  fi
  if [ -n "$glibc" ] && [ "$(printf '%s\n%s\n' "$glibc" "$floor" | sort -V | tail -n 1)" != "$floor" ]; then
    echo "FAIL: needs GLIBC_$glibc, above the floor GLIBC_$floor:"
    printf '%s\n' "$dyn" | grep -F "(GLIBC_$glibc)" | sed 's/^/  /'
    status=1
  fi
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  extra=$(printf '%s\n' "$needed" | grep -vE '^(libc\.so\.6|ld-linux-x86-64\.so\.2|libm\.so\.6)$' || true)
  if [ -n "$extra" ]; then
    echo "FAIL: needs shared libraries besides libc:" $extra
    status=1
  fi
  # Defined global symbols: a value column other than zeros and a section other than *UND*.
  exported=$(printf '%s\n' "$dyn" | awk '$0 ~ / g / && $0 !~ /\*UND\*/ { print $NF }' | sort -u)
  stray=$(printf '%s\n' "$exported" | grep -vE '^(Java_.*|JNI_OnLoad|)$' || true)
  if [ -n "$stray" ]; then
    echo "FAIL: exports besides the JNI entry points:" $stray
    status=1
  fi
  echo "  needs: $(printf '%s ' $needed); exports: $(printf '%s\n' "$exported" | grep -c '^Java_')" \
    "JNI entry points"
  [ -z "$glibc" ] || highest_all=$(printf '%s\n%s\n' "$glibc" "$highest_all" | sort -V | tail -n 1)
done
echo "GLIBC floor of these libraries: GLIBC_$highest_all (allowed: GLIBC_$floor)"
[ $status -eq 0 ] && echo "OK: no GLIBCXX_/CXXABI_/GCC_ versions, no runtime libraries, JNI exports only"
exit $status
