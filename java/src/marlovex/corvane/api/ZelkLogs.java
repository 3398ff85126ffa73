package marlovex.corvane.api;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import marlovex.corvane.zelkExec;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;

/**
 * Where the native libraries write their logs, and whether they can, as each library reports it.
 * A library reads its log directory once, when it loads: the system property {@code
 * zelk.log.dir}, else the environment variable {@code ZELK_LOG_DIR}, else the process's current
 * directory. When its log cannot be written there (the directory is missing, is no directory, or
 * may not be written), the library says so once on standard error as it loads, and {@link #of}
 * says why whenever asked; the lines are lost until the directory is fixed, but the calls'
 * failures still reach Java with their lines ({@link ZelkException#logLine()}).
 *
 * <pre>{@code
 * ZelkLogs.Log log = ZelkLogs.of(ZelkLogs.Library.SERVER);
 * if (!log.usable()) System.err.println(log.path() + ": " + log.problem().get());
 * }</pre>
 *
 * <p>Thread-safety: stateless; any thread. Asking about a library loads it if it is not loaded
 * yet.
 */
public final class ZelkLogs {
  private ZelkLogs() {}

  /** The three libraries and their logs. */
  public enum Library {
    /** The server library and its {@code svrError.log}. */
    SERVER("zelkSvr", "svrError.log", NativeFailure.Library.SERVER),
    /** The client library and its {@code cliError.log}. */
    CLIENT("zelkCli", "cliError.log", NativeFailure.Library.CLIENT),
    /** The process library and its {@code runhost.log}. */
    PROCESS("zelkExec", "runhost.log", NativeFailure.Library.PROCESS);

    private final String libraryName;
    private final String logName;
    private final NativeFailure.Library failures;

    Library(String libraryName, String logName, NativeFailure.Library failures) {
      this.libraryName = libraryName;
      this.logName = logName;
      this.failures = failures;
    }

    /** @return the native library's name, e.g. {@code zelkSvr} */
    public String libraryName() {
      return libraryName;
    }

    /** @return the log file's name, e.g. {@code svrError.log} */
    public String logName() {
      return logName;
    }

    private byte[] dir() {
      return switch (this) {
        case SERVER -> zelkTcpSvr.jnSvLogDir();
        case CLIENT -> zelkTcpCli.jnClLogDir();
        case PROCESS -> zelkExec.jnLogDir();
      };
    }

    private int error() {
      return switch (this) {
        case SERVER -> zelkTcpSvr.jnSvLogDirError();
        case CLIENT -> zelkTcpCli.jnClLogDirError();
        case PROCESS -> zelkExec.jnLogDirError();
      };
    }
  }

  /**
   * One library's log as the library reports it.
   *
   * @param library the library
   * @param directory the directory it writes its log to, absolute
   * @param problem empty when the log can be written there; else why not, in the system's words
   *     with its error number, e.g. {@code "No such file or directory (error 2)"}
   */
  public record Log(Library library, Path directory, Optional<String> problem) {
    /** @return whether the library can write its log */
    public boolean usable() {
      return problem.isEmpty();
    }

    /** @return the log file's path: the directory and the log's name */
    public Path path() {
      return directory.resolve(library.logName());
    }
  }

  /**
   * Asks a library where it writes its log and checks, now, whether it can.
   *
   * @param library the library to ask
   * @return its log
   * @throws UnsatisfiedLinkError when the library cannot be loaded
   */
  public static Log of(Library library) {
    byte[] dir = library.dir();
    String text = dir == null ? "" : new String(dir, StandardCharsets.UTF_8);
    // Empty: the current directory, which the library's relative path is joined to as well.
    Path directory = Path.of(text).toAbsolutePath();
    int error = library.error();
    Optional<String> problem =
        error == 0
            ? Optional.empty()
            : Optional.of(new NativeFailure(library.failures, 0, error, null).decoded());
    return new Log(library, directory, problem);
  }

  /**
   * @return every library's log, in the order of {@link Library}
   * @throws UnsatisfiedLinkError when a library cannot be loaded
   */
  public static List<Log> all() {
    List<Log> logs = new ArrayList<>();
    for (Library l : Library.values()) logs.add(of(l));
    return List.copyOf(logs);
  }
}
