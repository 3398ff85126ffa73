package marlovex.corvane.tool;

import java.io.PrintStream;
import java.util.List;
import java.util.Set;
import marlovex.corvane.zelkExec;

/** zelk exec and zelk system: the process launcher library. */
final class Launch {
  static final String EXEC_SUMMARY = "start a program, wait for it with a time limit, end it";
  static final String EXEC_USAGE = "zelk exec [--dir D] [--timeout MS] [--kill] COMMAND...";
  static final String EXEC_HELP =
      """
      Starts a program with the launcher library (no shell; the program inherits this
      process's environment and output), waits for it and prints its exit code, or
      "still running" when it outlives the time limit.

      options:
        --dir D          the program's working directory (default: the current one)
        --timeout MS     wait at most MS milliseconds (default: until it ends; 0 tests once)
        --kill           end the program when it is still running at the time limit
        --help           this text

      COMMAND: one word is taken as the whole command line, exactly as written
      (zelk exec 'sh -c "exit 3"'); several words are joined into one, quoted where needed
      (zelk exec sh -c 'exit 3' gives the same line).
      The launcher splits the line into arguments by the Windows rules (double quotes group;
      single quotes do not). A command line has 1 to 511 bytes, as has the directory.

      Exit status: the program's exit code; 124 when it was still running at the time
      limit (ended with --kill, left running without); 1 when it could not be started (the
      library logs the reason to runhost.log in the current directory).""";

  static final String SYSTEM_SUMMARY = "run a command line through the command interpreter";
  static final String SYSTEM_USAGE = "zelk system COMMAND...";
  static final String SYSTEM_HELP =
      """
      Runs the command line (the words joined by blanks, 1 to 511 bytes) through the command
      interpreter (/bin/sh -c; cmd /c on Windows) with the launcher library, waits until it
      ends and prints its exit status. The command's output goes straight to this terminal.

      options:
        --help           this text

      Exit status: the command's; 1 when no interpreter could be started.""";

  static final int TEXT_MAX = 511;
  static final int STILL_RUNNING = -9999;
  static final int TERMINATED = 555;
  static final int TIMED_OUT_STATUS = 124;

  private Launch() {}

  static int exec(List<String> argv, PrintStream out) throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of("--kill"), Set.of("--dir", "--timeout"), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    int timeout = a.intIn("--timeout", -1, 0, Integer.MAX_VALUE);
    boolean kill = a.has("--kill");
    if (kill && timeout < 0) throw new UsageError("--kill needs --timeout");
    String dir = a.has("--dir") ? a.get("--dir") : System.getProperty("user.dir");
    String line = a.words().size() == 1 ? a.words().get(0) : commandLine(a.words());
    byte[] cmd = line.getBytes(Bytes.nativeCharset());
    byte[] dirBytes = dir.getBytes(Bytes.nativeCharset());

    // Said before the start: the program's own output may follow at once.
    out.println("starting: " + line + " (in " + dir + ")");
    out.flush();
    long h = zelkExec.jnExecute(cmd, cmd.length, dirBytes, dirBytes.length);
    if (h == -1 && (cmd.length < 1 || cmd.length > TEXT_MAX)) {
      throw new Failure(
          "command line of " + cmd.length + " bytes refused (jnExecute -1: 1 to 511 bytes)");
    }
    if (h == -2) {
      throw new Failure(
          "directory of " + dirBytes.length + " bytes refused (jnExecute -2: 1 to 511 bytes)");
    }
    if (h < 0) {
      throw new Failure(
          "cannot start: "
              + line
              + " (jnExecute -1; the reason is in "
              + ErrorLogs.where(ErrorLogs.LAUNCHER)
              + ")");
    }
    int rc = zelkExec.jnWait(h, timeout);
    if (rc != STILL_RUNNING) {
      out.println("exit code " + rc + reservedNote(rc));
      return statusOf(rc);
    }
    out.println("still running after " + timeout + " ms");
    if (!kill) {
      out.println("left running (--kill ends it)");
      return TIMED_OUT_STATUS;
    }
    int end = zelkExec.jnTerm(h);
    if (end == TERMINATED) {
      out.println("ended: terminated (jnTerm 555)");
    } else {
      out.println("ended by itself with exit code " + end + reservedNote(end));
    }
    return TIMED_OUT_STATUS;
  }

  static int system(List<String> argv, PrintStream out) throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of(), Set.of(), true);
    if (a.words().isEmpty()) throw new UsageError("a COMMAND is needed");
    String line = String.join(" ", a.words());
    byte[] cmd = line.getBytes(Bytes.nativeCharset());
    out.flush();
    int rc = zelkExec.jnSystem(cmd, cmd.length);
    if (rc == -1 && (cmd.length < 1 || cmd.length > TEXT_MAX)) {
      throw new Failure(
          "command line of " + cmd.length + " bytes refused (jnSystem -1: 1 to 511 bytes)");
    }
    if (rc == -1) throw new Failure("no command interpreter could be started (jnSystem -1)");
    out.println("exit status " + rc);
    return statusOf(rc);
  }

  /** An exit code as this process's status: itself when it fits, otherwise 1. */
  private static int statusOf(int code) {
    return code >= 0 && code <= 255 ? code : 1;
  }

  private static String reservedNote(int code) {
    return switch (code) {
      case 125 -> " (also the launcher's code for 'no process')";
      case 127 -> " (also the launcher's code for a failed wait)";
      case 555 -> " (also the launcher's code for 'terminated')";
      default -> "";
    };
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
