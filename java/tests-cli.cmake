# JUnit entries for the client library. The receive that waits out the
# 30-second limit (tag time-limit) runs as an entry of its own, in parallel.
zelk_junit_split(cli-junit --select-class=marlovex.corvane.CliTest TAGS time-limit)
