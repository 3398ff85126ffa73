# JUnit entries for the process launcher. The test tagged first-log-line needs
# a JVM in which the library has written no log line yet.
zelk_junit_split(exec-junit --select-class=marlovex.corvane.ExecTest TAGS first-log-line)
