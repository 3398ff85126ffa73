package marlovex.corvane.api;

import java.io.IOException;
import java.util.Optional;

/**
 * A failure of a zelk operation; the subclasses say which. Its cause, where the library met an
 * error of the system, is the {@code java.net} (or {@code java.io}) exception that names it: a
 * {@link java.net.ConnectException} for a connect that every attempt failed, an {@link
 * java.net.UnknownHostException} for a name that did not resolve, a {@link
 * java.net.SocketTimeoutException} for an operation the time limit ended, a {@link
 * java.net.BindException} for a port that could not be bound. The message says what failed in
 * plain words with the system's text for the error. Carries the line the native library wrote to
 * its log ({@code svrError.log}, {@code cliError.log}, {@code runhost.log} in the current
 * directory) for this failure, where it wrote one: the library keeps it with the failure, so it is
 * this call's line, never another's, and no log file is read.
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
    this(message, logLine, null);
  }

  /**
   * @param message what failed, in plain words
   * @param logLine the library's log line for the failure, or null when it wrote none
   * @param cause the failure underneath (a {@code java.net} exception where one fits), or null
   */
  public ZelkException(String message, String logLine, Throwable cause) {
    super(message, cause);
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
