package marlovex.corvane.api;

/**
 * Prints, one line per library, what {@link ZelkLogs#all} reports: the log's path, then "ok" or
 * the problem, separated by a tab; then the same again (the libraries are loaded by then, so a
 * second look must not say anything on standard error). Run by {@link LogsTest} in JVMs of their
 * own, with the log directory under test.
 */
final class LogsProbe {
  private LogsProbe() {}

  public static void main(String[] args) {
    for (int round = 0; round < 2; round++) {
      for (ZelkLogs.Log log : ZelkLogs.all()) {
        System.out.println(log.path() + "\t" + log.problem().orElse("ok"));
      }
    }
  }
}
