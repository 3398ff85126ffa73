# The zelk tool, run as its users run it: the jar in a JVM of its own, against the libraries of
# this build. Each entry runs in a directory of its own (the libraries log there). The
# unreachable port waits out the client's seven connection attempts (about 7 s) on its own.
zelk_junit(tool-serve-send
  "--select-method=marlovex.corvane.tool.ToolTest#serveAndSendTalkOnLoopback")
zelk_junit(tool-unreachable
  "--select-method=marlovex.corvane.tool.ToolTest#unreachablePortGivesOneCleanLine")
zelk_junit(tool-exec
  "--select-method=marlovex.corvane.tool.ToolTest#execAndSystemReportWhatTheProgramDid")
zelk_junit(tool-args
  "--select-method=marlovex.corvane.tool.ToolTest#badArgumentsGiveUsageAndStatus2")
zelk_junit(tool-demo "--select-method=marlovex.corvane.tool.ToolTest#demoRunsToTheEnd")
zelk_junit(tool-inspect
  "--select-method=marlovex.corvane.tool.ToolTest#hexdumpAndJsonShowEachFrame")
zelk_junit(tool-load "--select-method=marlovex.corvane.tool.ToolTest#loadAgainstServeReportsLatency")
zelk_junit(tool-exit-status "--select-method=marlovex.corvane.tool.ToolTest#exitStatusNeverCollides")
zelk_junit(tool-version
  "--select-method=marlovex.corvane.tool.ToolTest#versionNamesTheJarAndEveryLibrary")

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
