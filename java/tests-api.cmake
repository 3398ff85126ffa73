# JUnit entries for the idiomatic API (marlovex.corvane.api). The slow cases
# wait out the library's bind retries (6 s), its connection attempts (7 s)
# and its 30 s minimum time limit: one entry each, run in parallel.
zelk_junit(api-junit --select-package=marlovex.corvane.api --exclude-tag=slow)
zelk_junit(api-junit-listen "--select-method=marlovex.corvane.api.TcpApiTest#heldPortCannotBeListenedOn")
zelk_junit(api-junit-connect "--select-method=marlovex.corvane.api.TcpApiTest#nobodyListeningFailsTheConnect")
zelk_junit(api-junit-time-limit
  "--select-method=marlovex.corvane.api.TcpApiTest#anUnansweredReceiveOutlivesTheTimeLimit")
zelk_junit(api-junit-causes-connect
  "--select-method=marlovex.corvane.api.FailureCausesTest#refusedConnectsAmongOtherFailuresEachGetTheirOwnCause")
