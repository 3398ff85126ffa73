# JUnit entries for the server library. Two cases run in a JVM of their own:
# one waits for the bind retries (tag bind-retries), the other needs a process
# in which no record has been released yet (tag no-record-released).
zelk_junit_split(svr-junit --select-class=marlovex.corvane.SvrTest
  TAGS bind-retries no-record-released)
