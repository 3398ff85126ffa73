package marlovex.corvane.tool;

import java.io.PrintStream;
import java.util.Arrays;
import java.util.List;

/**
 * zelk: the command-line tool over the three native libraries, reached only through the classes
 * {@code zelkTcpSvr}, {@code zelkTcpCli} and {@code zelkExec}.
 *
 * <p>Exit status: 0 on success, 1 for a failure (one line on standard error says why and, for the
 * TCP commands, where the library's error log is), 2 for bad arguments; exec and system pass on
 * the program's own status, and exec gives 124 when the program outlived its time limit.
 */
public final class Zelk {
  /** One subcommand: its name, a one-line summary, its usage line, its help and its body. */
  record Command(String name, String summary, String usage, String help, Body body) {}

  @FunctionalInterface
  interface Body {
    int run(List<String> args, PrintStream out) throws UsageError, HelpRequested, Failure;
  }

  static final List<Command> COMMANDS =
      List.of(
          new Command("serve", Serve.SUMMARY, Serve.USAGE, Serve.HELP, Serve::run),
          new Command("send", Send.SUMMARY, Send.USAGE, Send.HELP, Send::run),
          new Command(
              "exec", Launch.EXEC_SUMMARY, Launch.EXEC_USAGE, Launch.EXEC_HELP, Launch::exec),
          new Command(
              "system",
              Launch.SYSTEM_SUMMARY,
              Launch.SYSTEM_USAGE,
              Launch.SYSTEM_HELP,
              Launch::system),
          new Command("demo", Demo.SUMMARY, Demo.USAGE, Demo.HELP, Demo::run));

  private Zelk() {}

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
      return 2;
    }
    String name = argv[0];
    if (name.equals("--help") || name.equals("-h") || name.equals("help")) {
      out.println(mainHelp());
      return 0;
    }
    Command cmd = COMMANDS.stream().filter(c -> c.name().equals(name)).findFirst().orElse(null);
    if (cmd == null) {
      err.println("zelk: unknown command '" + name + "'");
      err.println(mainUsage());
      return 2;
    }
    List<String> args = Arrays.asList(argv).subList(1, argv.length);
    try {
      return cmd.body().run(args, out);
    } catch (HelpRequested h) {
      out.println("usage: " + cmd.usage());
      out.println();
      out.println(cmd.help());
      return 0;
    } catch (UsageError u) {
      err.println("zelk " + cmd.name() + ": " + u.getMessage());
      err.println("usage: " + cmd.usage());
      err.println("(zelk " + cmd.name() + " --help explains every option)");
      return 2;
    } catch (Failure f) {
      err.println("zelk " + cmd.name() + ": " + f.getMessage());
      return f.status();
    } catch (LinkageError e) {
      // A class's static initialiser could not load its library.
      err.println(
          "zelk "
              + cmd.name()
              + ": cannot load a native library ("
              + e.getMessage()
              + "); run through ./zelk, or give -Djava.library.path=<the build's lib directory>");
      return 1;
    }
  }

  static String mainUsage() {
    return "usage: zelk <command> [options]   (commands: serve, send, exec, system, demo;"
        + " zelk <command> --help)";
  }

  static String mainHelp() {
    StringBuilder s = new StringBuilder();
    s.append("usage: zelk <command> [options]\n\n");
    s.append("A tool over the zelk native libraries: framed TCP server (zelkSvr), framed TCP\n");
    s.append("client (zelkCli) and process launcher (zelkExec).\n\n");
    s.append("commands:\n");
    for (Command c : COMMANDS) s.append(String.format("  %-7s %s%n", c.name(), c.summary()));
    s.append("\n'zelk <command> --help' describes a command and its options.\n");
    s.append("Exit status: 0 success, 1 failure (the reason on one line), 2 bad arguments;\n");
    s.append("exec and system pass on the program's status (exec: 124 when it outlived\n");
    s.append("--timeout). The libraries log failures to svrError.log, cliError.log and\n");
    s.append("runhost.log in the current directory.");
    return s.toString();
  }
}
