# JUnit entries for the process launcher. The test tagged own-process needs a
# JVM in which the library has written no log line yet.
zelk_junit(exec-junit --select-class=marlovex.corvane.ExecTest --exclude-tag=own-process)
zelk_junit(exec-junit-log
  "--select-method=marlovex.corvane.ExecTest#firstLogLineTruncatesLaterLinesAppend")
