# The zelk tool, run as its users run it: the jar in a JVM of its own, against the libraries of
# this build. Each case works in a directory of its own (the libraries log there), so the cases
# run concurrently; the unreachable port waits out the client's seven connection attempts (about
# 7 s) in an entry of its own (tag connect-retries).
zelk_junit_split(tool-junit --select-package=marlovex.corvane.tool
  TAGS connect-retries CONCURRENT)

# The launcher script at the root finds this build's jar and libraries and passes the status on;
# standard output holds only what the command itself printed (the status line is on stderr).
set(ZELK_TOOL_LAUNCHER_WD ${CMAKE_CURRENT_BINARY_DIR}/run/tool-launcher)
file(MAKE_DIRECTORY ${ZELK_TOOL_LAUNCHER_WD})
add_test(NAME tool-launcher
  COMMAND ${CMAKE_COMMAND} -E env ZELK_BUILD_DIR=${CMAKE_BINARY_DIR}
          sh -c "out=$(\"$0\" system 'echo launcher-ok; exit 5'); s=$?; echo \"$out\"; \
                 test $s -eq 5 && test \"$out\" = launcher-ok"
          ${CMAKE_SOURCE_DIR}/zelk
  WORKING_DIRECTORY ${ZELK_TOOL_LAUNCHER_WD})

# The launcher's first run: on a terminal one line counts the build's steps, elsewhere the build
# is silent and all of it goes to the log (cmake and java replaced by stand-ins).
add_test(NAME tool-launcher-progress
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/launcher-progress-test.sh ${CMAKE_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/run/tool-launcher-progress)
set_tests_properties(tool-launcher-progress PROPERTIES
  PASS_REGULAR_EXPRESSION "launcher-progress-test: OK")
