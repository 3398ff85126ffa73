package marlovex.corvane.api;

/**
 * A payload was refused for its length (more than {@link Frame#MAX_SEND_LENGTH} bytes); nothing was sent and the connection stays usable.
 *
 * <p>Thread-safety: immutable.
 */
public class LengthRefusedException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public LengthRefusedException(String message, String logLine) {
    super(message, logLine);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public LengthRefusedException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
