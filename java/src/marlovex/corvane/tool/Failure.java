package marlovex.corvane.tool;

import java.util.Optional;
import marlovex.corvane.api.ZelkException;

/**
 * An expected failure (a refused length, a connection that could not be made, a program that did
 * not start): the tool prints its one-line reason and exits with its status, without a trace.
 */
final class Failure extends Exception {
  private static final long serialVersionUID = 1L;
  /** The status that stands for "zelk itself failed": each command gives its own number. */
  static final int OWN = -1;

  private final int status;

  Failure(int status, String reason) {
    super(reason, null, false, false);
    this.status = status;
  }

  Failure(String reason) {
    this(1, reason);
  }

  /** A failure of the exchange (status 1) that says what the API's exception says. */
  static Failure of(ZelkException e) {
    return new Failure(describe(e));
  }

  int status() {
    return status;
  }

  /**
   * An exception of the API as one line: its message, then the line the library logged for the
   * failure where the message does not already carry it.
   */
  static String describe(ZelkException e) {
    String message = e.getMessage() == null ? "failed" : e.getMessage();
    Optional<String> line = e.logLine();
    if (line.isPresent() && !message.contains(line.get())) {
      message += " (log: " + line.get() + ")";
    }
    return message.replaceAll("\\s*[\\r\\n]+\\s*", " ").strip();
  }
}
