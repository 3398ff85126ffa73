package marlovex.corvane.api;

/**
 * The client's host name did not resolve, or was refused (empty, or longer than {@link ZelkClient#MAX_HOST_LENGTH} bytes).
 *
 * <p>Thread-safety: immutable.
 */
public class HostNotFoundException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public HostNotFoundException(String message, String logLine) {
    super(message, logLine);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public HostNotFoundException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
