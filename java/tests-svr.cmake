# JUnit entries for the server library. The tests tagged own-process run in a
# JVM of their own: one waits for the bind retries, the other needs a process
# in which no record has been released yet.
zelk_junit(svr-junit --select-class=marlovex.corvane.SvrTest --exclude-tag=own-process)
zelk_junit(svr-junit-term-accept
  "--select-method=marlovex.corvane.SvrTest#terminateEndsAPendingAccept")
zelk_junit(svr-junit-held-port
  "--select-method=marlovex.corvane.SvrTest#heldPortFailsAfterThreeBindAttempts")
