package marlovex.corvane.tool;

import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import marlovex.corvane.zelkExec;

/**
 * zelk exec and zelk system: the process launcher library. The program's output is its own (it
 * inherits this process's standard output and error); zelk's status lines go to standard error.
 *
 * <p>Exit status: the program's, or zelk's own outcome in the usual timeout convention: 124 still
 * running at --timeout, 125 zelk failed (bad arguments included), 126 found but could not run,
 * 127 not found. The library reports a failed start only as -1 (and a line in runhost.log), so
 * exec looks the program up itself first, as the launcher will: a program that is not there gives
 * 127, one that is there but is no executable file gives 126, and a start that fails after that
 * lookup gives 126. Not thread-safe (one command per process).
 */
final class Launch {
  static final String EXEC_SUMMARY = "start a program, wait for it with a time limit, end it";
  static final String EXEC_USAGE = "zelk exec [--dir D] [--timeout MS] [--kill] COMMAND...";
  static final String EXEC_HELP =
      """
      Starts a program with the launcher library (no shell; the program inherits this
      process's environment and output), waits for it and reports its exit code, or
      "still running" when it outlives the time limit, on standard error.

      options:
        --dir D          the program's working directory (default: the current one)
        --timeout MS     wait at most MS milliseconds (default: until it ends; 0 tests once)
        --kill           end the program when it is still running at the time limit
        --help           this text

      COMMAND: one word is taken as the whole command line, exactly as written
      (zelk exec 'sh -c "exit 3"'); several words are joined into one, quoted where needed
      (zelk exec sh -c 'exit 3' gives the same line).
      The launcher splits the line into arguments by the Windows rules (double quotes group;
      single quotes do not). A command line has 1 to 511 bytes, as has the directory. A
      program named with a slash is found from the current directory, any other through
      PATH.

      Exit status: the program's exit code (128+N when signal N ended it; 1 for a code
      outside 0..255); 124 when it was still running at the time limit (ended with --kill,
      left running without); 125 when zelk failed (bad arguments, a --dir that is no
      directory); 126 when the program was found but could not be run (the library logs
      the reason to runhost.log in the current directory); 127 when it was not found.
      The launcher's own codes 125 and 127 (no process, a failed wait) cannot be told from
      a program that exits with them.""";

  static final String SYSTEM_SUMMARY = "run a command line through the command interpreter";
  static final String SYSTEM_USAGE = "zelk system COMMAND...";
  static final String SYSTEM_HELP =
      """
      Runs the command line (the words joined by blanks, 1 to 511 bytes) through the command
      interpreter (/bin/sh -c; cmd /c on Windows) with the launcher library, waits until it
      ends and reports its exit status on standard error. The command's output goes straight
      to this process's standard output and error.

      options:
        --help           this text

      Exit status: the command's (the interpreter gives 127 for a command it cannot find,
      126 for one it cannot run); 125 when zelk failed (bad arguments, or no interpreter
      could be started).""";

  static final int TEXT_MAX = 511;
  static final int STILL_RUNNING = -9999;
  static final int TERMINATED = 555;
  static final int TIMED_OUT = 124;
  static final int CANNOT_RUN = 126;
  static final int NOT_FOUND = 127;
  /** Status for an exit code that no process status can carry. */
  static final int UNREPRESENTABLE = 1;
  /** The system error numbers the launcher logs for a program that is not there. */
  private static final Set<Integer> NOT_FOUND_ERRORS = Set.of(2, 3);

  private static final boolean WINDOWS =
      System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");

  private Launch() {}

  static int exec(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of("--kill"), Set.of("--dir", "--timeout"), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    int timeout = a.intIn("--timeout", -1, 0, Integer.MAX_VALUE);
    boolean kill = a.has("--kill");
    if (kill && timeout < 0) throw new UsageError("--kill needs --timeout");
    String dir = a.has("--dir") ? a.get("--dir") : System.getProperty("user.dir");
    String line = a.words().size() == 1 ? a.words().get(0) : commandLine(a.words());
    byte[] cmd = line.getBytes(Bytes.nativeCharset());
    byte[] dirBytes = dir.getBytes(Bytes.nativeCharset());
    if (cmd.length < 1 || cmd.length > TEXT_MAX) {
      throw new UsageError("the command line has " + cmd.length + " bytes; 1 to 511 are allowed");
    }
    if (dirBytes.length < 1 || dirBytes.length > TEXT_MAX) {
      throw new UsageError("--dir has " + dirBytes.length + " bytes; 1 to 511 are allowed");
    }
    if (!Files.isDirectory(Path.of(dir))) {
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
    err.println("starting: " + line + " (in " + dir + ")");
    err.flush();
    long logMark = ErrorLogs.mark(ErrorLogs.LAUNCHER);
    long h = zelkExec.jnExecute(cmd, cmd.length, dirBytes, dirBytes.length);
    if (h < 0) {
      List<String> lines = ErrorLogs.since(ErrorLogs.LAUNCHER, logMark);
      String reason = lines.isEmpty() ? "" : lines.get(lines.size() - 1);
      Integer code = trailingNumber(reason);
      int status =
          WINDOWS && code != null && NOT_FOUND_ERRORS.contains(code) ? NOT_FOUND : CANNOT_RUN;
      throw new Failure(
          status,
          "cannot start: "
              + line
              + " (jnExecute "
              + h
              + (reason.isEmpty() ? "" : ": " + reason)
              + "; see "
              + ErrorLogs.where(ErrorLogs.LAUNCHER)
              + ")");
    }
    int rc = zelkExec.jnWait(h, timeout);
    if (rc != STILL_RUNNING) {
      err.println("exit code " + rc + reservedNote(rc));
      return statusOf(rc);
    }
    err.println("still running after " + timeout + " ms");
    if (!kill) {
      err.println("left running (--kill ends it)");
      return TIMED_OUT;
    }
    int end = zelkExec.jnTerm(h);
    if (end == TERMINATED) {
      err.println("ended: terminated (jnTerm 555)");
    } else {
      err.println("ended by itself with exit code " + end + reservedNote(end));
    }
    return TIMED_OUT;
  }

  static int system(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of(), Set.of(), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    String line = String.join(" ", a.words());
    byte[] cmd = line.getBytes(Bytes.nativeCharset());
    if (cmd.length < 1 || cmd.length > TEXT_MAX) {
      throw new UsageError("the command line has " + cmd.length + " bytes; 1 to 511 are allowed");
    }
    out.flush();
    err.flush();
    int rc = zelkExec.jnSystem(cmd, cmd.length);
    if (rc == -1) {
      throw new Failure(Failure.OWN, "no command interpreter could be started (jnSystem -1)");
    }
    err.println("exit status " + rc);
    return statusOf(rc);
  }

  /** An exit code as this process's status: itself when it fits, otherwise 1. */
  private static int statusOf(int code) {
    return code >= 0 && code <= 255 ? code : UNREPRESENTABLE;
  }

  private static String reservedNote(int code) {
    return switch (code) {
      case 125 -> " (also the launcher's code for 'no process')";
      case 127 -> " (also the launcher's code for a failed wait)";
      case 555 -> " (also the launcher's code for 'terminated')";
      default -> "";
    };
  }

  /** The number that ends a launcher log line ("...failed:2"), or null. */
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
