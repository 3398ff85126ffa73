#!/bin/sh
# Runs a Windows test program under wine64 with a private prefix.
#   wine-run.sh <program> [argument...]
#   wine-run.sh --stop      ends the prefix's server and every process of it
#
# Wine starts helper processes (its services at the prefix's first use, a
# console host for each console program started without a console) that may
# outlive the program they serve, the console hosts of programs ended by
# TerminateProcess for as long as the prefix's server runs; and the server
# itself keeps the files behind the handles that a program's children
# inherit (its standard output and error among them) while such a helper
# lives. Under ctest, a test whose output pipe is kept open that way never
# ends: it "hangs at exit" until its time limit. So the program's output
# goes to a file, copied out once the program has exited, and no process of
# wine ever holds a pipe of ctest's. (--stop, the suites' cleanup, ends the
# helpers.)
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
out=$(mktemp "${TMPDIR:-/tmp}/zelk-wine-run.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
trap 'exit 143' TERM INT
"$WINE64" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
exit $rc
