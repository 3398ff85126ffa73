package marlovex.corvane.tool;

import java.io.PrintStream;
import java.util.Arrays;
import java.util.List;

/**
 * zelk: the command-line tool over the three native libraries. serve, send, load, exec and system
 * stand on the API ({@code marlovex.corvane.api}): the API or the library refuses what they do
 * not take, and a failure's one line is the API's exception (its message and the line the library
 * logged for it). demo alone makes the raw calls of {@code zelkTcpSvr}, {@code zelkTcpCli} and
 * {@code zelkExec}: showing them is its job.
 *
 * <p>Streams: standard output carries only what the command produces (received payloads, a load
 * report, help); status lines and diagnostics go to standard error.
 *
 * <p>Exit status: for serve, send, load and demo 0 on success, 1 for a failure of the exchange (one
 * line on standard error says why), 2 for bad arguments. For
 * exec and system the program's own status, or one of zelk's own: 124 still running at --timeout,
 * 125 zelk itself failed (bad arguments included), 126 found but could not run, 127 not found.
 *
 * <p>Not thread-safe: {@link #run} is meant to be called once per process (tests call it in turn).
 */
public final class Zelk {
  /** Status of the TCP commands for a failure of the exchange. */
  static final int FAILED = 1;

  /** Status of the TCP commands for bad arguments. */
  static final int BAD_ARGUMENTS = 2;

  /** Status of exec and system when zelk itself failed, bad arguments included. */
  static final int ZELK_FAILED = 125;

  /**
   * One subcommand: its name, a one-line summary, its usage line, its help, its body, and the
   * status it gives for bad arguments and for a failure of zelk itself (a library that would not
   * load).
   */
  record Command(
      String name,
      String summary,
      String usage,
      String help,
      Body body,
      int badArguments,
      int ownFailure) {
    Command(String name, String summary, String usage, String help, Body body) {
      this(name, summary, usage, help, body, BAD_ARGUMENTS, FAILED);
    }
  }

  @FunctionalInterface
  interface Body {
    int run(List<String> args, PrintStream out, PrintStream err)
        throws UsageError, HelpRequested, Failure;
  }

  static final List<Command> COMMANDS =
      List.of(
          new Command("serve", Serve.SUMMARY, Serve.USAGE, Serve.HELP, Serve::run),
          new Command("send", Send.SUMMARY, Send.USAGE, Send.HELP, Send::run),
          new Command("load", Load.SUMMARY, Load.USAGE, Load.HELP, Zelk::load),
          new Command(
              "exec",
              Launch.EXEC_SUMMARY,
              Launch.EXEC_USAGE,
              Launch.EXEC_HELP,
              Launch::exec,
              ZELK_FAILED,
              ZELK_FAILED),
          new Command(
              "system",
              Launch.SYSTEM_SUMMARY,
              Launch.SYSTEM_USAGE,
              Launch.SYSTEM_HELP,
              Launch::system,
              ZELK_FAILED,
              ZELK_FAILED),
          new Command(
              "demo", Demo.SUMMARY, Demo.USAGE, Demo.HELP, (a, out, err) -> Demo.run(a, out)));

  /** The exit-status table, as --help and docs/tool.md give it. */
  static final String EXIT_STATUS =
      """
      Standard output carries only what a command produces (received payloads, the load
      report); status and diagnostics go to standard error.

      Exit status of serve, send, load and demo:
        0    success; for serve, a stop by Ctrl-C (SIGINT) or SIGTERM
        1    the exchange failed (the reason on one line of standard error); for load
             any error, or a --rate not kept
        2    bad arguments
        130  load stopped by Ctrl-C, after its report of what was measured
      Exit status of exec and system: the program's own, or zelk's:
        124  still running at --timeout (exec)
        125  zelk itself failed, bad arguments included
        126  the program was found but could not be run
        127  the program was not found
      Any other command ended by a signal N exits with 128+N (Ctrl-C: 130).
      The libraries log failures to svrError.log, cliError.log and runhost.log in the
      current directory, or in the one -Dzelk.log.dir or ZELK_LOG_DIR names; zelk
      --version says where, and whether they can.""";


  private Zelk() {}

  /**
   * Runs one command and exits the JVM with its status.
   *
   * @param args the command and its arguments
   */
  public static void main(String[] args) {
    int status = run(args, System.out, System.err);
    System.out.flush();
    System.err.flush();
    System.exit(status);
  }

  static int run(String[] argv, PrintStream out, PrintStream err) {
    if (argv.length == 0) {
      err.println("zelk: a command is needed");
      err.println(mainUsage());
      return BAD_ARGUMENTS;
    }
    String name = argv[0];
    if (name.equals("help") && argv.length > 1) {
      // "zelk help CMD [...]" is "zelk CMD --help"
      argv = new String[] {argv[1], "--help"};
      name = argv[0];
    }
    if (name.equals("--help") || name.equals("-h") || name.equals("help")) {
      out.println(mainHelp());
      return 0;
    }
    if (name.equals("--version") || name.equals("-V")) {
      if (argv.length > 1) {
        err.println("zelk: --version takes no arguments");
        err.println(mainUsage());
        return BAD_ARGUMENTS;
      }
      return Version.print(out, err);
    }
    String asked = name;
    Command cmd = COMMANDS.stream().filter(c -> c.name().equals(asked)).findFirst().orElse(null);
    if (cmd == null) {
      err.println("zelk: unknown command '" + name + "'");
      err.println(mainUsage());
      return BAD_ARGUMENTS;
    }
    List<String> args = Arrays.asList(argv).subList(1, argv.length);
    try {
      return cmd.body().run(args, out, err);
    } catch (HelpRequested h) {
      out.println("usage: " + cmd.usage());
      out.println();
      out.println(cmd.help());
      return 0;
    } catch (UsageError u) {
      err.println("zelk " + cmd.name() + ": " + u.getMessage());
      err.println("usage: " + cmd.usage());
      err.println("(zelk " + cmd.name() + " --help explains every option)");
      return cmd.badArguments();
    } catch (Failure f) {
      err.println("zelk " + cmd.name() + ": " + f.getMessage());
      return f.status() == Failure.OWN ? cmd.ownFailure() : f.status();
    } catch (LinkageError e) {
      // A class's static initialiser could not load its library: the loader's message says
      // every place it tried and why.
      err.println("zelk " + cmd.name() + ": " + e.getMessage());
      err.println(
          "(from a build tree: run through ./zelk, or give -Djava.library.path=<the build's lib"
              + " directory>)");
      return cmd.ownFailure();
    }
  }

  static String mainUsage() {
    return "usage: zelk <command> [options]   (commands: serve, send, load, exec, system, demo;"
        + " zelk help <command>; zelk --version)";
  }

  static String mainHelp() {
    StringBuilder s = new StringBuilder();
    s.append("usage: zelk <command> [options]\n\n");
    s.append("A tool over the zelk native libraries: framed TCP server (zelkSvr), framed TCP\n");
    s.append("client (zelkCli) and process launcher (zelkExec).\n\n");
    s.append("commands:\n");
    for (Command c : COMMANDS) s.append(String.format("  %-7s %s%n", c.name(), c.summary()));
    s.append("\n'zelk <command> --help' or 'zelk help <command>' describes a command and its\n");
    s.append("options; 'zelk --version' prints the versions of zelk and of the libraries it\n");
    s.append("loads, and where they write their logs.\n\n");
    s.append(EXIT_STATUS);
    return s.toString();
  }

  /**
   * Runs {@code zelk load}, which alone needs the latency histogram's classes: they are resolved
   * only here, so every other command (and the jar with the libraries inside) runs without them.
   */
  private static int load(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    try {
      return Load.run(argv, out, err);
    } catch (NoClassDefFoundError e) {
      throw new Failure(
          Failure.OWN,
          "zelk load needs HdrHistogram on the class path (Debian: libhdrhistogram-java): "
              + e.getMessage());
    }
  }
}
