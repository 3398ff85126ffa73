package marlovex.corvane.tool;

import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import marlovex.corvane.api.ProcessStartException;
import marlovex.corvane.api.ZelkProcess;

/**
 * zelk exec and zelk system: the launcher library through {@link ZelkProcess}. The program's
 * output is its own (it inherits this process's standard output and error); zelk's status lines
 * go to standard error, or nowhere with --quiet.
 *
 * <p>Exit status: the program's, or zelk's own outcome in the usual timeout convention: 124 still
 * running at --timeout, 125 zelk failed (bad arguments included), 126 found but could not run,
 * 127 not found. A failed start is one exception for every cause, so exec looks the program up
 * itself first, as the launcher will: a program that is not there gives 127, one that is there
 * but is no executable file gives 126, and a start that fails after that lookup gives 126 with
 * the exception's reason. Not thread-safe (one command per process).
 */
final class Launch {
  static final String EXEC_SUMMARY = "start a program, wait for it with a time limit, end it";
  static final String EXEC_USAGE =
      "zelk exec [--dir D] [--timeout MS] [--kill] [--quiet] COMMAND...";
  static final String EXEC_HELP =
      """
      Starts a program with the launcher library (no shell; the program inherits this
      process's environment and output), waits for it and reports its exit code, or
      "still running" when it outlives the time limit, on standard error.

      options:
        --dir D          the program's working directory (default: the current one)
        --timeout MS     wait at most MS milliseconds (default: until it ends; 0 tests once)
        --kill           end the program when it is still running at the time limit
        --quiet          no status lines of zelk's own (starting, exit code, still running);
                         a failure to start is still said, on one line
        --help           this text

      COMMAND: one word is taken as the whole command line, exactly as written
      (zelk exec 'sh -c "exit 3"'); several words are joined into one, quoted where needed
      (zelk exec sh -c 'exit 3' gives the same line).
      The launcher splits the line into arguments by the Windows rules (double quotes group;
      single quotes do not). A command line has 1 to 511 bytes, as has the directory. A
      program named with a slash is found from the current directory, any other through
      PATH.

      Exit status: the program's exit code (128+N when signal N ended it, said as "killed
      by signal N"; a program that exits with 128+N itself reads the same; 1 for a code
      outside 0..255); 124 when it was still running at the time limit (ended with --kill,
      left running without); 125 when zelk failed (bad arguments, a --dir that is no
      directory); 126 when the program was found but could not be run (the reason, with
      the line the library logged for it, on standard error); 127 when it was not found.""";

  static final String SYSTEM_SUMMARY = "run a command line through the command interpreter";
  static final String SYSTEM_USAGE = "zelk system [--quiet] COMMAND...";
  static final String SYSTEM_HELP =
      """
      Runs the command line (the words joined by blanks, 1 to 511 bytes) through the command
      interpreter (/bin/sh -c; cmd /c on Windows) with the launcher library, waits until it
      ends and reports its exit status on standard error. The command's output goes straight
      to this process's standard output and error.

      options:
        --quiet          no "exit status" line
        --help           this text

      Exit status: the command's (the interpreter gives 127 for a command it cannot find,
      126 for one it cannot run, 128+N for one that signal N ended); 125 when zelk failed (bad arguments, or no interpreter
      could be started).""";

  static final int TIMED_OUT = 124;
  static final int CANNOT_RUN = 126;
  static final int NOT_FOUND = 127;
  /** Status for an exit code that no process status can carry. */
  static final int UNREPRESENTABLE = 1;
  /** A program ended by signal N has the status SIGNALLED + N. */
  static final int SIGNALLED = 128;
  /** The highest signal number (Linux's SIGRTMAX). */
  static final int MAX_SIGNAL = 64;
  /** The system error numbers the launcher logs for a program that is not there. */
  private static final Set<Integer> NOT_FOUND_ERRORS = Set.of(2, 3);

  private static final boolean WINDOWS =
      System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");

  /** Where --quiet sends zelk's own status lines. */
  private static final PrintStream QUIET = new PrintStream(OutputStream.nullOutputStream());

  private Launch() {}

  static int exec(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of("--kill", "--quiet"), Set.of("--dir", "--timeout"), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    int timeout = a.intIn("--timeout", -1, 0, Integer.MAX_VALUE);
    boolean kill = a.has("--kill");
    if (kill && timeout < 0) throw new UsageError("--kill needs --timeout");
    PrintStream status = a.has("--quiet") ? QUIET : err;
    String dir = a.has("--dir") ? a.get("--dir") : System.getProperty("user.dir");
    String line = a.words().size() == 1 ? a.words().get(0) : commandLine(a.words());
    Path directory;
    try {
      directory = Path.of(dir);
    } catch (RuntimeException e) {
      throw new UsageError("--dir " + dir + ": " + e.getMessage());
    }
    if (!Files.isDirectory(directory)) {
      throw new UsageError("--dir " + dir + ": no such directory");
    }
    String program = programOf(line);
    if (!WINDOWS) {
      Path found = lookUp(program);
      if (found == null) throw new Failure(NOT_FOUND, "not found: " + program);
      if (Files.isDirectory(found) || !Files.isExecutable(found)) {
        throw new Failure(CANNOT_RUN, "cannot run " + found + ": not an executable file");
      }
    }

    // Said before the start: the program's own output may follow at once.
    status.println("starting: " + line + " (in " + dir + ")");
    status.flush();
    ZelkProcess p;
    try {
      p = ZelkProcess.start(line, directory);
    } catch (IllegalArgumentException e) {
      throw new UsageError(e.getMessage());
    } catch (ProcessStartException e) {
      throw new Failure(startStatus(e), Failure.describe(e));
    }
    try {
      boolean ended = timeout < 0 ? waitFor(p) : p.waitFor(Duration.ofMillis(timeout));
      if (ended) {
        int rc = p.exitValue();
        status.println(ending(rc));
        return statusOf(rc);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new Failure(Failure.OWN, "interrupted while waiting for " + line);
    }
    status.println("still running after " + timeout + " ms");
    if (!kill) {
      status.println("left running (--kill ends it)");
      return TIMED_OUT;
    }
    p.destroy();
    if (p.wasTerminated()) {
      status.println("ended: terminated");
    } else {
      status.println("ended by itself: " + ending(p.exitValue()));
    }
    return TIMED_OUT;
  }

  static int system(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of("--quiet"), Set.of(), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    PrintStream status = a.has("--quiet") ? QUIET : err;
    String line = String.join(" ", a.words());
    out.flush();
    err.flush();
    int rc;
    try {
      rc = ZelkProcess.system(line);
    } catch (IllegalArgumentException e) {
      throw new UsageError(e.getMessage());
    } catch (ProcessStartException e) {
      throw new Failure(Failure.OWN, Failure.describe(e));
    }
    int signal = signalOf(rc);
    status.println("exit status " + rc + (signal > 0 ? " (killed by signal " + signal + ")" : ""));
    return statusOf(rc);
  }

  /** Waits without a limit; true when the process has ended. */
  private static boolean waitFor(ZelkProcess p) throws InterruptedException {
    p.waitFor();
    return true;
  }

  /**
   * "exit code N", or, for 128+N where signals end programs, "killed by signal N (exit code
   * 128+N)": the launcher reports a program ended by signal N so (a program that exits with that
   * code itself reads the same).
   */
  static String ending(int code) {
    int signal = signalOf(code);
    return signal > 0
        ? "killed by signal " + signal + " (exit code " + code + ")"
        : "exit code " + code;
  }

  /** N for a status of 128+N where signals end programs; 0 for any other, and on Windows. */
  private static int signalOf(int code) {
    if (WINDOWS || code <= SIGNALLED || code > SIGNALLED + MAX_SIGNAL) return 0;
    return code - SIGNALLED;
  }

  /**
   * The status for a program that would not start: 127 when Windows said it was not there (the
   * error number that ends the library's line for the failure), otherwise 126.
   */
  private static int startStatus(ProcessStartException e) {
    if (!WINDOWS) return CANNOT_RUN; // the lookup above has already told "not found"
    Integer code = e.logLine().map(Launch::trailingNumber).orElse(null);
    return code != null && NOT_FOUND_ERRORS.contains(code) ? NOT_FOUND : CANNOT_RUN;
  }

  /** An exit code as this process's status: itself when it fits, otherwise 1. */
  private static int statusOf(int code) {
    return code >= 0 && code <= 255 ? code : UNREPRESENTABLE;
  }

  /** The number that ends a log line ("...failed:2"), or null. */
  private static Integer trailingNumber(String line) {
    java.util.regex.Matcher m = java.util.regex.Pattern.compile("(-?\\d+)\\s*$").matcher(line);
    return m.find() ? Integer.valueOf(m.group(1)) : null;
  }

  /**
   * The program a command line names, as the launcher reads it: blanks skipped, then up to the
   * next blank outside double quotes, the quotes themselves dropped.
   */
  static String programOf(String line) {
    StringBuilder s = new StringBuilder();
    int i = 0;
    while (i < line.length() && (line.charAt(i) == ' ' || line.charAt(i) == '\t')) i++;
    boolean quoted = false;
    for (; i < line.length(); i++) {
      char c = line.charAt(i);
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      s.append(c);
    }
    return s.toString();
  }

  /**
   * Where the launcher will find the program: a name with a slash from the current directory, any
   * other in the first PATH directory that holds an executable file of that name (or, failing
   * that, the first that holds any file of that name). Null when there is none.
   */
  static Path lookUp(String program) {
    if (program.isEmpty()) return null;
    try {
      if (program.contains("/")) {
        Path p = Path.of(program).toAbsolutePath();
        return Files.exists(p) ? p : null;
      }
      Path candidate = null;
      for (String dir : System.getenv().getOrDefault("PATH", "").split(":", -1)) {
        Path p = Path.of(dir.isEmpty() ? "." : dir, program).toAbsolutePath();
        if (Files.isRegularFile(p) && Files.isExecutable(p)) return p;
        if (candidate == null && Files.exists(p)) candidate = p;
      }
      return candidate;
    } catch (RuntimeException e) {
      return null; // a name no path can hold
    }
  }

  /**
   * Joins words into one command line that the Windows argument rules split back into the same
   * words: the program (first word) is quoted only when it holds a blank; the others are quoted
   * when they are empty or hold a blank, tab or quote, with the backslashes before a quote doubled.
   */
  static String commandLine(List<String> words) {
    StringBuilder s = new StringBuilder();
    String program = words.get(0);
    s.append(program.matches(".*[ \t].*") ? "\"" + program + "\"" : program);
    for (String w : words.subList(1, words.size())) {
      s.append(' ');
      if (!w.isEmpty() && !w.matches("(?s).*[ \t\"].*")) {
        s.append(w);
        continue;
      }
      s.append('"');
      int backslashes = 0;
      for (char c : w.toCharArray()) {
        if (c == '\\') {
          backslashes++;
          continue;
        }
        if (c == '"') {
          s.append("\\".repeat(2 * backslashes + 1)).append('"');
        } else {
          s.append("\\".repeat(backslashes)).append(c);
        }
        backslashes = 0;
      }
      s.append("\\".repeat(2 * backslashes)).append('"');
    }
    return s.toString();
  }
}
