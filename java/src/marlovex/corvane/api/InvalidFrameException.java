package marlovex.corvane.api;

/**
 * The peer sent a frame header whose length was 0 or less or above the receive limit; the rest of the stream is unread. Close the connection.
 *
 * <p>Thread-safety: immutable.
 */
public class InvalidFrameException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public InvalidFrameException(String message, String logLine) {
    super(message, logLine);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public InvalidFrameException(String message, String logLine, Throwable cause) {
    super(message, logLine, cause);
  }
}
