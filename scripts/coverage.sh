#!/bin/sh
# Line, function and branch coverage of the native code (core, platform,
# jni, svr, cli, exec) under every Linux suite and the whole fault sweep,
# with gcov counters (preset coverage) and gcovr (installed if missing).
#   scripts/coverage.sh            build, run, report (text, per file)
# The report goes to stdout and to build/coverage/coverage.txt.
set -eu
cd "$(dirname "$0")/.."
if ! command -v gcovr >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y gcovr >/dev/null; else sudo apt-get install -y gcovr >/dev/null; fi
fi
cmake --preset coverage >/dev/null
cmake --build --preset coverage
find build/coverage -name '*.gcda' -delete
status=0
ctest --preset coverage -j8 || status=1
if [ -x scripts/fault-sweep.sh ]; then
  ZELK_BUILD_DIR=build/coverage scripts/fault-sweep.sh coverage || status=1
fi
filter='--filter core/ --filter platform/ --filter jni/ --filter svr/ --filter cli/ --filter exec/'
# shellcheck disable=SC2086
gcovr -r . build/coverage $filter --exclude-unreachable-branches --exclude-throw-branches \
  --txt build/coverage/coverage.txt --print-summary
cat build/coverage/coverage.txt
exit $status
