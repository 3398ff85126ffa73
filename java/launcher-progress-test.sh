#!/usr/bin/env bash
# launcher-progress-test.sh <source dir> <work dir>
#
# The launcher script at the root (./zelk) on its first run, with cmake and java replaced by
# stand-ins on PATH (a build of three steps that makes the files the launcher looks for; a java
# that says it ran), in a copy of the launcher alone: on a terminal (a pseudo terminal from
# script(1)) one line counts the build's steps up to the last; redirected, nothing of the build
# reaches standard error and all of it is in the log. The real build's steps are ninja's, whose
# lines begin "[N/M]" when its output is not a terminal, as the launcher's is.
set -euo pipefail
src=$1 work=$2
fail() { echo "launcher-progress-test: FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'SH'
#!/bin/sh
# cmake --preset linux-release | cmake --build --preset linux-release, in the current directory
set -e
b=build/linux-release
if [ "$1" = --build ]; then
  echo "[1/3] Building CXX object core/a.o"
  echo "[2/3] Building CXX object core/b.o"
  echo "warning: a line that is no step"
  echo "[3/3] Linking zelk.jar"
  mkdir -p $b/lib
  touch $b/zelk.jar $b/lib/libzelkSvr.so $b/lib/libzelkCli.so $b/lib/libzelkExec.so
else
  echo "-- Configuring done"
  mkdir -p $b
  touch $b/build.ninja
fi
SH
cat >"$work/bin/java" <<'SH'
#!/bin/sh
echo "java ran: $*"
SH
chmod +x "$work/bin/cmake" "$work/bin/java"
export PATH="$work/bin:$PATH"

# fresh <name>: a checkout of the launcher alone, nothing built; setup finds nothing missing.
fresh() {
  local r=$work/$1
  mkdir -p "$r/scripts"
  cp "$src/zelk" "$r/zelk"
  printf '#!/bin/sh\nexit 0\n' >"$r/scripts/setup.sh"
  chmod +x "$r/scripts/setup.sh"
  echo "$r"
}

root=$(fresh terminal)
shown=$(script -qec "'$root/zelk' --version" /dev/null) || fail "the launcher failed: $shown"
printf '%s\n' "$shown" | cat -A | sed 's/^/  /'
case $shown in *"nothing built yet"*) ;; *) fail "no word of the first build" ;; esac
case $shown in *$'\r''zelk: building [1/3]'*$'\r''zelk: building [3/3]'*) ;;
  *) fail "no progress line counting up to [3/3]" ;; esac
case $shown in *"Building CXX"* | *"no step"*) fail "the build's own lines reached the terminal" ;; esac
case $shown in *"java ran: "*"--version"*) ;; *) fail "the tool did not run after the build" ;; esac

root=$(fresh redirected)
"$root/zelk" --version >"$work/out" 2>"$work/err" || fail "the launcher failed: $(cat "$work/err")"
grep -q "building \[" "$work/err" && fail "progress shown where no terminal is: $(cat "$work/err")"
grep -q "\[3/3\] Linking" "$root/build/linux-release.log" || fail "the log lacks the build's lines"
grep -q "java ran: " "$work/out" || fail "the tool did not run"
echo "launcher-progress-test: OK: progress on a terminal, the build's lines in the log"
