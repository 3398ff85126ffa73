#!/bin/sh
# Runs a Windows test program under wine64 with a private prefix.
WINEDEBUG=-all
WINEPREFIX="${ZELK_WINEPREFIX:-${HOME:-/tmp}/.cache/zelk-wine64}"
export WINEDEBUG WINEPREFIX
mkdir -p "$(dirname "$WINEPREFIX")"
WINE64=/usr/lib/wine/wine64
[ -x "$WINE64" ] || WINE64=$(command -v wine64 || command -v wine)
exec "$WINE64" "$@"
