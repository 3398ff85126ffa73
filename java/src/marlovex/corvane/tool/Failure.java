package marlovex.corvane.tool;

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

  int status() {
    return status;
  }
}
