package marlovex.corvane.api;

/**
 * A client operation outlived the time limit given at connect; the library aborted it. Close the client.
 *
 * <p>Thread-safety: immutable.
 */
public class TimeLimitException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public TimeLimitException(String message, String logLine) {
    super(message, logLine);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public TimeLimitException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
