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
}
