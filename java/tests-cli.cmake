# JUnit entries for the client library. The receive that waits out the
# 30-second limit runs as an entry of its own, in parallel with the rest.
zelk_junit(cli-junit --select-class=marlovex.corvane.CliTest --exclude-tag=slow)
zelk_junit(cli-junit-recv-timeout
  "--select-method=marlovex.corvane.CliTest#receiveWithoutAnswerFailsAfterTheTimeLimit")
