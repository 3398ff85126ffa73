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

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public PeerClosedException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
