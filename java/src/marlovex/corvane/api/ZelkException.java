package marlovex.corvane.api;

import java.io.IOException;
import java.util.Optional;

/**
 * A failure of a zelk operation; the subclasses say which. Carries the line the native library
 * wrote to its log ({@code svrError.log}, {@code cliError.log}, {@code runhost.log} in the current
 * directory) for this failure, where it wrote one.
 *
 * <p>Thread-safety: immutable.
 */
public class ZelkException extends IOException {
  private static final long serialVersionUID = 1L;

  /** The log line, or null. */
  private final String logLine;

  /**
   * @param message what failed
   * @param logLine the library's log line for the failure, or null when it wrote none
   */
  public ZelkException(String message, String logLine) {
    super(logLine == null ? message : message + " (log: " + logLine + ")");
    this.logLine = logLine;
  }

  /**
   * @return the line the library wrote to its log for this failure, as written (time stamp,
   *     message, number), if it wrote one
   */
  public Optional<String> logLine() {
    return Optional.ofNullable(logLine);
  }
}
