package marlovex.corvane.api;

/**
 * The server could not listen on its port (held by another listener, or not allowed), after the library's three attempts two seconds apart.
 *
 * <p>Thread-safety: immutable.
 */
public class ListenException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public ListenException(String message, String logLine) {
    super(message, logLine);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public ListenException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
