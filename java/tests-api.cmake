# JUnit entries for the idiomatic API (marlovex.corvane.api). The tagged cases
# wait out the library's bind retries (6 s), its connection attempts (7 s) and
# its 30 s minimum time limit, or fail refused connects (7 s each) among other
# failures: one entry each, run in parallel.
zelk_junit_split(api-junit --select-package=marlovex.corvane.api
  TAGS bind-retries connect-retries time-limit causes-connect serve)
