package marlovex.corvane.tool;

import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.util.Locale;
import java.util.Optional;
import marlovex.corvane.api.ZelkException;

/**
 * An expected failure (a refused length, a connection that could not be made, a program that did
 * not start): the tool prints its one-line reason and exits with its status, without a trace.
 */
final class Failure extends Exception {
  private static final long serialVersionUID = 1L;
  /** The status that stands for "zelk itself failed": each command gives its own number. */
  static final int OWN = -1;

  private final int status;

  Failure(int status, String reason) {
    super(reason, null, false, false);
    this.status = status;
  }

  Failure(String reason) {
    this(1, reason);
  }

  /** A failure of the exchange (status 1) that says what the API's exception says. */
  static Failure of(ZelkException e) {
    return new Failure(describe(e));
  }

  int status() {
    return status;
  }

  /**
   * An exception of the API as one line: its message, then the line the library logged for the
   * failure where the message does not already carry it.
   */
  static String describe(ZelkException e) {
    String message = e.getMessage() == null ? "failed" : e.getMessage();
    Optional<String> line = e.logLine();
    if (line.isPresent() && !message.contains(line.get())) {
      message += " (log: " + line.get() + ")";
    }
    return message.replaceAll("\\s*[\\r\\n]+\\s*", " ").strip();
  }

  /**
   * Why a file could not be read or written, in a few words ("no such file", "permission
   * denied", "is a directory"): the exceptions of java.nio.file name the path, which the caller
   * has already said, and not always the reason.
   */
  static String cause(Throwable e) {
    if (e instanceof NoSuchFileException) return "no such file";
    if (e instanceof AccessDeniedException) return "permission denied";
    if (e instanceof NotDirectoryException) return "not a directory";
    if (e instanceof OutOfMemoryError) return "too large to hold in memory";
    String reason = e.getMessage();
    if (e instanceof FileSystemException f) reason = f.getReason();
    if (e instanceof InvalidPathException p) reason = p.getReason();
    if (reason == null || reason.isBlank()) return e.getClass().getSimpleName();
    reason = reason.strip();
    return reason.substring(0, 1).toLowerCase(Locale.ROOT) + reason.substring(1);
  }
}
