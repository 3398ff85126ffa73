#!/bin/sh
# check-exports.sh <dll> <objdump> <name>...
#
# Reads a Windows DLL's tables with objdump -p and checks that
#  - its export table names exactly the given names (for the i686 JNI
#    libraries: the decorated standard-call names, "_Name@12"), no more;
#  - it imports no DLL of the compiler's runtime (libgcc, libstdc++,
#    libwinpthread), which a plain Windows install lacks.
# Prints what it found and exits 1 on any mismatch.
set -u
if [ $# -lt 3 ]; then
  echo "usage: $0 <dll> <objdump> <expected export>..." >&2
  exit 2
fi
dll=$1
objdump=$2
shift 2

dump=$("$objdump" -p "$dll") || {
  echo "FAIL: $objdump -p $dll failed" >&2
  exit 1
}

# The name pointer table: lines "\t[   0] name" after its heading, up to the
# next blank line.
exports=$(printf '%s\n' "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on && /^[[:space:]]*\[ *[0-9]+\]/ { sub(/^[[:space:]]*\[ *[0-9]+\][[:space:]]*/, ""); print }
')
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')

status=0
for name in "$@"; do
  if ! printf '%s\n' "$exports" | grep -qxF -- "$name"; then
    echo "FAIL: export missing: $name"
    status=1
  fi
done
printf '%s\n' "$exports" | while IFS= read -r have; do
  [ -n "$have" ] || continue
  found=0
  for name in "$@"; do
    [ "$have" = "$name" ] && found=1
  done
  [ $found -eq 1 ] || echo "FAIL: unexpected export: $have"
done | grep . && status=1

if printf '%s\n' "$imports" | grep -iE '^(libgcc|libstdc\+\+|libwinpthread)' >/dev/null; then
  echo "FAIL: imports a compiler runtime DLL:"
  printf '%s\n' "$imports" | grep -iE '^(libgcc|libstdc\+\+|libwinpthread)'
  status=1
fi

echo "exports of $dll:"
printf '  %s\n' $exports
echo "imports:"
printf '  %s\n' $imports
[ $status -eq 0 ] && echo "OK: $# exports as expected, no runtime DLL imported"
exit $status
