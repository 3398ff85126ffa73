#!/bin/sh
# Runs a Windows test program under wine64 with a private prefix.
#   wine-run.sh <program> [argument...]
#   wine-run.sh --stop      ends the prefix's server and every process of it
#
# Wine starts helper processes (its services at the prefix's first use, a
# console host for each console program started without a console) that
# inherit the standard error of the wine process they were started for and
# may outlive it, the console hosts of programs ended by TerminateProcess for
# as long as the prefix's server runs. Under ctest, a helper holding a
# test's output pipe keeps the test from ending: it "hangs at exit" until
# its time limit. So the program's standard error goes to a file, copied out
# once the program has exited, and no helper ever holds a pipe of ctest's.
WINEDEBUG=-all
WINEPREFIX="${ZELK_WINEPREFIX:-${HOME:-/tmp}/.cache/zelk-wine64}"
export WINEDEBUG WINEPREFIX
mkdir -p "$(dirname "$WINEPREFIX")"
if [ "${1:-}" = "--stop" ]; then
  SERVER=/usr/lib/wine/wineserver64
  [ -x "$SERVER" ] || SERVER=$(command -v wineserver64 || command -v wineserver)
  "$SERVER" -k 2>/dev/null
  exit 0
fi
WINE64=/usr/lib/wine/wine64
[ -x "$WINE64" ] || WINE64=$(command -v wine64 || command -v wine)
err=$(mktemp "${TMPDIR:-/tmp}/zelk-wine-run.XXXXXX") || exit 1
trap 'rm -f "$err"' EXIT
trap 'exit 143' TERM INT
"$WINE64" "$@" 2>"$err"
rc=$?
cat "$err" >&2
exit $rc
