#!/bin/sh
# i686-vm-result.sh <outdir> <name>: the ctest entry of one job that ran in
# the i686 test machine (scripts/i686-vm.sh): prints the output the program
# left and exits with its status; a job without a status fails.
set -eu
out=$1
name=$2
if [ ! -f "$out/$name.rc" ]; then
  echo "no result for $name in $out (see the i686-vm entry)"
  [ -f "$out/$name.out" ] && cat "$out/$name.out"
  exit 1
fi
cat "$out/$name.out"
rc=$(cat "$out/$name.rc")
[ "$rc" -eq 0 ] || echo "$name: exit status $rc under 32-bit Wine"
exit "$rc"
