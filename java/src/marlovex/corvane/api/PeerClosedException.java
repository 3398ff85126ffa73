package marlovex.corvane.api;

/**
 * The peer closed or reset the connection, or it failed underneath, during a send or a receive. Close the connection.
 *
 * <p>Thread-safety: immutable.
 */
public class PeerClosedException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public PeerClosedException(String message, String logLine) {
    super(message, logLine);
  }
}
