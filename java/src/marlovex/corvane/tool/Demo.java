package marlovex.corvane.tool;

import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import marlovex.corvane.NativeText;
import marlovex.corvane.zelkExec;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;

/**
 * zelk demo: one request's road through the three libraries, on loopback, in one process: a
 * server on a free port, clients exchanging messages of several sizes and comp values, a refused
 * length, a failure and the log lines it leaves, and programs started, awaited and ended.
 *
 * <p>The libraries log to the process's current directory, which a JVM cannot change; so, unless
 * told --here, the demo runs itself again in a JVM of its own in a new temporary directory.
 *
 * <p>The raw calls report a failure by their result alone and write its cause to a log file, so
 * the demo shows the lines each failure added to the files: the files are part of what it shows.
 * No other command reads them; they learn a failure's cause from the API's exception.
 */
final class Demo {
  static final String SUMMARY = "walk one request through the three libraries, on loopback";
  static final String USAGE = "zelk demo [--here]";
  static final String HELP =
      """
      Shows, step by step, what each native method does and returns: a server and its
      clients on 127.0.0.1 in this one process, messages of several sizes and comp values,
      a message refused for its length, a failure and the log lines it leaves, and programs
      started, awaited and ended. Takes a second or two.

      options:
        --here    run in the current directory, which then receives the log files
                  (default: a new temporary directory, named in the output)
        --help    this text""";

  private static final int WAIT_SECONDS = 10;
  private static final boolean WINDOWS =
      System.getProperty("os.name", "").toLowerCase().startsWith("windows");

  private final PrintStream out;
  private final BlockingQueue<String> events = new LinkedBlockingQueue<>();
  private final String dir = System.getProperty("user.dir");
  private volatile boolean closing;

  private Demo(PrintStream out) {
    this.out = out;
  }

  static int run(List<String> argv, PrintStream out) throws UsageError, HelpRequested, Failure {
    Args a = Args.parse(argv, Set.of("--here"), Set.of(), false);
    if (!a.words().isEmpty()) {
      throw new UsageError("unexpected argument '" + a.words().get(0) + "'");
    }
    if (a.has("--here")) return new Demo(out).walk();
    return elsewhere(out);
  }

  /** Runs "demo --here" in a new JVM whose current directory is a new temporary directory. */
  private static int elsewhere(PrintStream out) throws Failure {
    Path tmp;
    try {
      tmp = Files.createTempDirectory("zelk-demo-");
    } catch (IOException e) {
      throw new Failure("cannot create a temporary directory: " + e.getMessage());
    }
    List<String> cmd = new ArrayList<>();
    cmd.add(
        ProcessHandle.current()
            .info()
            .command()
            .orElse(Path.of(System.getProperty("java.home"), "bin", "java").toString()));
    for (String opt : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
      if (opt.startsWith("-Djava.library.path=") || opt.startsWith("-agentlib:jdwp")) continue;
      cmd.add(opt);
    }
    cmd.add("-Djava.library.path=" + absolute(System.getProperty("java.library.path", "")));
    if (Zelk.class.getModule().isNamed()) {
      // From the module path: the same module again.
      cmd.add("-p");
      cmd.add(absolute(System.getProperty("jdk.module.path", "")));
      cmd.add("-m");
      cmd.add(Zelk.class.getModule().getName() + "/" + Zelk.class.getName());
    } else {
      cmd.add("-cp");
      cmd.add(absolute(System.getProperty("java.class.path", "")));
      cmd.add(Zelk.class.getName());
    }
    cmd.add("demo");
    cmd.add("--here");
    out.flush();
    try {
      Process p = new ProcessBuilder(cmd).directory(tmp.toFile()).inheritIO().start();
      return p.waitFor();
    } catch (IOException e) {
      throw new Failure(
          "cannot start a JVM for the demo (" + e.getMessage() + "); try: zelk demo --here");
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return 1;
    }
  }

  private static String absolute(String pathList) {
    List<String> parts = new ArrayList<>();
    for (String p : pathList.split(File.pathSeparator)) {
      if (!p.isEmpty()) parts.add(Path.of(p).toAbsolutePath().toString());
    }
    return String.join(File.pathSeparator, parts);
  }

  // ------------------------------------------------------------------ the walk --

  private int walk() throws Failure {
    long start = System.nanoTime();
    out.println("zelk demo: one request's road through the three libraries, on loopback,");
    out.println("in this one Java process. The libraries write their logs to the current");
    out.println("directory: " + dir);

    heading("1. A server (class zelkTcpSvr, library zelkSvr)");
    int port = freePort();
    int listener = zelkTcpSvr.jnSvInit(port);
    check(listener != 0, "jnSvInit(" + port + ") returned 0");
    call("jnSvInit(" + port + ")", listener, "a listener handle: port " + port + " is listening");
    Thread acceptor = new Thread(() -> acceptLoop(listener), "demo-accept");
    acceptor.setDaemon(true);
    acceptor.start();
    note("A server thread waits in jnSvAccept. Each connection gets a thread of its own");
    note("that loops: jnSvSelect (wait for data), jnSvRecv, jnSvGetComp, jnSvSend (echo).");

    heading("2. A client (class zelkTcpCli, library zelkCli)");
    int client = connect(7, port, true);

    heading("3. Messages of several sizes. The server echoes each; its answer carries the");
    note("comp of the frame it received.");
    note("client jnClSend      server jnSvRecv, jnSvGetComp   client jnClRecv, jnClGetComp");
    exchange(client, "hello".getBytes(StandardCharsets.US_ASCII), 7, "");
    exchange(client, pattern(1000), 7, "");
    exchange(client, pattern(65536), 7, "the largest message");
    int rc = zelkTcpCli.jnClSend(client, new byte[65537], 65537);
    check(rc == -2, "jnClSend of 65537 bytes returned " + rc);
    out.printf(
        "   %5d bytes -> %-3d  refused: above 65536 bytes; nothing sent, nothing logged%n",
        65537, rc);

    heading("4. comp is one byte on the wire (a new client record for each value)");
    note("jnClInit(comp)  jnClGetComp before  server jnSvGetComp  answer's jnClGetComp");
    for (int comp : new int[] {255, 300}) {
      int c = connect(comp, port, false);
      int before = zelkTcpCli.jnClGetComp(c);
      rc = zelkTcpCli.jnClSend(c, "comp?".getBytes(StandardCharsets.US_ASCII), 5);
      check(rc == 0, "jnClSend on the record of comp " + comp + " returned " + rc);
      String got = event("frame");
      byte[] answer = zelkTcpCli.jnClRecv(c);
      check(answer != null, "no answer on the record of comp " + comp);
      int after = zelkTcpCli.jnClGetComp(c);
      int serverComp = Integer.parseInt(got.split(" ")[3]);
      check(
          serverComp == (byte) comp && after == (byte) comp,
          "comp " + comp + " came back as " + serverComp + " / " + after);
      String why = comp == 255 ? "0xff, read back signed" : "only the low 8 bits go out";
      out.printf("   %-15d %-19d %-19d %-5d %s%n", comp, before, serverComp, after, why);
      zelkTcpCli.jnClClose(c);
      zelkTcpCli.jnClTerm(c);
      event("ended");
    }

    heading("5. A failure, and the lines it leaves in the error logs");
    long svrMark = LogFile.mark(LogFile.SERVER);
    long cliMark = LogFile.mark(LogFile.CLIENT);
    rc = zelkTcpCli.jnClSend(client, new byte[0], 0);
    check(rc == 0, "jnClSend of an empty message returned " + rc);
    call("jnClSend(empty message)", rc, "only the 8-byte header went out, with length 0");
    event("ended");
    call("server: jnSvRecv", "null", "a frame carries 1 to 65544 bytes; the server thread");
    call("", "", "gives up on the connection and closes it (jnSvClose)");
    byte[] none = zelkTcpCli.jnClRecv(client);
    check(none == null, "jnClRecv answered after the server closed");
    call("client: jnClRecv", "null", "the server closed instead of answering");
    showLines(LogFile.SERVER, svrMark);
    showLines(LogFile.CLIENT, cliMark);
    note("Each line: a 17-digit local time stamp, the call that failed, and the system's");
    note("error number (for a plain close by the peer, whatever number was last set).");
    zelkTcpCli.jnClClose(client);
    zelkTcpCli.jnClTerm(client);

    // A name the resolver refuses without asking a name server: a quick failure on any machine.
    cliMark = LogFile.mark(LogFile.CLIENT);
    int other = zelkTcpCli.jnClInit(0);
    check(other != 0, "jnClInit(0) returned 0");
    String bad = "no such host";
    rc = zelkTcpCli.jnClGetAddr(other, bad.getBytes(StandardCharsets.US_ASCII));
    check(rc == -1, "jnClGetAddr(\"" + bad + "\") returned " + rc);
    call("jnClGetAddr(\"" + bad + "\")", rc, "the resolver knows no such name");
    showLines(LogFile.CLIENT, cliMark);
    zelkTcpCli.jnClTerm(other);
    note("A client that finds no server fails too, but only after seven connection attempts");
    note("one second apart (about 7 s), so the demo skips it. To see it:");
    note("  ./zelk send --host 127.0.0.1 --port 1 hi");

    heading("6. Programs (class zelkExec, library zelkExec)");
    launch();

    heading("7. Shutdown");
    closing = true;
    long svrEnd = LogFile.mark(LogFile.SERVER);
    rc = zelkTcpSvr.jnSvTerm(listener);
    call("jnSvTerm(" + listener + ")", rc, "ends the endpoint and wakes the waiting jnSvAccept");
    String ended = event("accept-ended");
    try {
      acceptor.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    if (ended.endsWith(" 0")) {
      note("server thread: jnSvAccept returned 0 (no connection); the thread ended");
    } else {
      note("server thread: jnSvAccept returned handle " + ended.split(" ")[1] + ": its accept");
      note("failed, unlogged as the endpoint is closing; jnSvClose freed it, logging the");
      note("shutdown of a socket it never had:");
    }
    showLines(LogFile.SERVER, svrEnd);

    out.println();
    out.printf("Done in %.1f s. The logs are in %s:%n", (System.nanoTime() - start) / 1e9, dir);
    out.printf(
        "svrError.log %s, cliError.log %s, runhost.log %s. Besides the lines%n",
        lines(LogFile.SERVER), lines(LogFile.CLIENT), lines(LogFile.LAUNCHER));
    out.println("shown, each client that closed left svrError.log a \"failed to recv length\"");
    out.println("line: the server library logs every failed receive, a peer's close included.");
    return 0;
  }

  /** A client record with the given comp, resolved and connected to the demo's server. */
  private int connect(int comp, int port, boolean show) throws Failure {
    int c = zelkTcpCli.jnClInit(comp);
    check(c != 0, "jnClInit(" + comp + ") returned 0");
    int rc = zelkTcpCli.jnClGetAddr(c, "127.0.0.1".getBytes(StandardCharsets.US_ASCII));
    check(rc == 0, "jnClGetAddr(127.0.0.1) returned " + rc);
    int rc2 = zelkTcpCli.jnClConnect(c, port, 30);
    check(rc2 == 0, "jnClConnect to port " + port + " returned " + rc2);
    String accepted = event("accepted");
    if (show) {
      call("jnClInit(" + comp + ")", c, "a client record; its frames carry comp " + comp);
      call("jnClGetAddr(\"127.0.0.1\")", rc, "the address is resolved and kept in the record");
      call(
          "jnClConnect(" + c + ", " + port + ", 30)",
          rc2,
          "connected; each later send and receive has 30 s");
      note("server: jnSvAccept returned connection handle " + accepted.split(" ")[1]);
    }
    return c;
  }

  /** Sends one message, prints what the server saw and what came back. */
  private void exchange(int client, byte[] msg, int comp, String remark) throws Failure {
    int rc = zelkTcpCli.jnClSend(client, msg, msg.length);
    check(rc == 0, "jnClSend of " + msg.length + " bytes returned " + rc);
    String[] got = event("frame").split(" ");
    byte[] answer = zelkTcpCli.jnClRecv(client);
    check(answer != null, "no answer to " + msg.length + " bytes");
    check(Arrays.equals(answer, msg), "the echo of " + msg.length + " bytes differs");
    int answerComp = zelkTcpCli.jnClGetComp(client);
    check(answerComp == comp, "the answer carried comp " + answerComp);
    out.printf(
        "   %5d bytes -> %-3d  %5s bytes, comp %-4s      %5d bytes, comp %-4d  %s%n",
        msg.length,
        rc,
        got[2],
        got[3],
        answer.length,
        answerComp,
        remark.isEmpty() ? Bytes.preview(answer, 12) : remark);
  }

  private void launch() throws Failure {
    byte[] here = dir.getBytes(NativeText.charset());
    String sleeper = WINDOWS ? "ping -n 31 127.0.0.1" : "sleep 30";
    long p = execute(sleeper, here);
    call("jnExecute(\"" + sleeper + "\", dir)", p, "started; a process handle");
    int rc = zelkExec.jnWait(p, 300);
    check(rc == -9999, "jnWait(300) on a running program returned " + rc);
    call("jnWait(" + p + ", 300)", rc, "still running after 300 ms");
    rc = zelkExec.jnTerm(p);
    check(rc == 555, "jnTerm on a running program returned " + rc);
    call("jnTerm(" + p + ")", rc, "it was terminated");

    String three = WINDOWS ? "cmd /c exit 3" : "sh -c \"exit 3\"";
    p = execute(three, here);
    rc = zelkExec.jnWait(p, 10000);
    check(rc == 3, "the program '" + three + "' ended with " + rc);
    call("jnExecute(\"" + three.replace("\"", "\\\"") + "\", dir)", p, "");
    call("jnWait(" + p + ", 10000)", rc, "its exit code");

    String echo = "echo hello from the command interpreter";
    note("jnSystem(\"" + echo + "\"), whose output follows:");
    out.flush();
    byte[] cmd = echo.getBytes(NativeText.charset());
    rc = zelkExec.jnSystem(cmd, cmd.length);
    check(rc == 0, "jnSystem returned " + rc);
    call("jnSystem(...)", rc, "the interpreter's exit status");

    long mark = LogFile.mark(LogFile.LAUNCHER);
    String missing = "zelk-no-such-program";
    byte[] m = missing.getBytes(NativeText.charset());
    p = zelkExec.jnExecute(m, m.length, here, here.length);
    check(p == -1, "starting a missing program returned " + p);
    call("jnExecute(\"" + missing + "\", dir)", p, "no such program; the failure is logged");
    showLines(LogFile.LAUNCHER, mark);
  }

  private static long execute(String line, byte[] dir) throws Failure {
    byte[] cmd = line.getBytes(NativeText.charset());
    long p = zelkExec.jnExecute(cmd, cmd.length, dir, dir.length);
    check(p > 0, "jnExecute(\"" + line + "\") returned " + p + " (see runhost.log)");
    return p;
  }

  // --------------------------------------------------------------- the server --

  private void acceptLoop(int listener) {
    while (true) {
      int conn = zelkTcpSvr.jnSvAccept(listener);
      if (conn == 0) {
        events.add("accept-ended 0");
        return;
      }
      if (closing) {
        // The endpoint was ended under the accept: the handle holds a failed accept.
        zelkTcpSvr.jnSvClose(conn);
        events.add("accept-ended " + conn);
        return;
      }
      events.add("accepted " + conn);
      Thread t = new Thread(() -> serve(conn), "demo-conn");
      t.setDaemon(true);
      t.start();
    }
  }

  private void serve(int conn) {
    try {
      while (zelkTcpSvr.jnSvSelect(conn) == 0) {
        byte[] msg = zelkTcpSvr.jnSvRecv(conn);
        if (msg == null) break;
        events.add("frame " + conn + " " + msg.length + " " + zelkTcpSvr.jnSvGetComp(conn));
        if (zelkTcpSvr.jnSvSend(conn, msg, msg.length) != 0) break;
      }
    } finally {
      zelkTcpSvr.jnSvClose(conn);
      events.add("ended " + conn);
    }
  }

  /** The next event of the server threads, which must be of the given kind. */
  private String event(String kind) throws Failure {
    String e;
    try {
      e = events.poll(WAIT_SECONDS, TimeUnit.SECONDS);
    } catch (InterruptedException x) {
      Thread.currentThread().interrupt();
      e = null;
    }
    check(e != null, "the server did not report '" + kind + "' within " + WAIT_SECONDS + " s");
    check(e.startsWith(kind + " "), "expected '" + kind + "' from the server, got '" + e + "'");
    return e;
  }

  // ------------------------------------------------------------------ helpers --

  private static int freePort() throws Failure {
    try (ServerSocket s = new ServerSocket(0)) {
      return s.getLocalPort();
    } catch (IOException e) {
      throw new Failure("no free port: " + e.getMessage());
    }
  }

  private static byte[] pattern(int n) {
    byte[] b = new byte[n];
    for (int i = 0; i < n; i++) b[i] = (byte) (i * 7 + 3);
    return b;
  }

  private static void check(boolean ok, String what) throws Failure {
    if (!ok) throw new Failure("unexpected: " + what);
  }

  private void heading(String text) {
    out.println();
    out.println(text);
  }

  private void call(String call, Object result, String meaning) {
    String left = call.isEmpty() ? "" : "   " + call + " = " + result;
    if (meaning.isEmpty()) {
      out.println(left);
    } else if (left.length() >= 40) {
      out.println(left + "  " + meaning);
    } else {
      out.println(String.format("%-40s %s", left, meaning));
    }
  }

  private static String lines(String log) {
    int n = LogFile.lineCount(log);
    return "(" + n + (n == 1 ? " line)" : " lines)");
  }

  private void note(String text) {
    out.println("   " + text);
  }

  private void showLines(String log, long mark) {
    List<String> lines = LogFile.since(log, mark);
    if (lines.isEmpty()) out.println("   new in " + log + ": (nothing)");
    for (String line : lines) out.println("   new in " + log + ": " + line);
  }

  /**
   * The log files the libraries write in the current directory, as the demo shows them: it marks
   * a file's size before a step and prints the lines the step added after it.
   */
  private static final class LogFile {
    static final String SERVER = "svrError.log";
    static final String CLIENT = "cliError.log";
    static final String LAUNCHER = "runhost.log";

    private LogFile() {}

    /** The file's present size: the start of the lines written from now on. */
    static long mark(String name) {
      try {
        return Files.size(Path.of(name));
      } catch (IOException e) {
        return 0;
      }
    }

    /** The lines written since the mark (all of them when the file was emptied in between). */
    static List<String> since(String name, long mark) {
      List<String> lines = new ArrayList<>();
      try (RandomAccessFile f = new RandomAccessFile(name, "r")) {
        long from = f.length() < mark ? 0 : mark;
        byte[] b = new byte[(int) Math.min(1 << 20, f.length() - from)];
        f.seek(from);
        f.readFully(b);
        for (String line : new String(b, StandardCharsets.ISO_8859_1).split("\n")) {
          line = line.strip();
          if (!line.isEmpty()) lines.add(line);
        }
      } catch (IOException e) {
        // no file yet: no lines
      }
      return lines;
    }

    static int lineCount(String name) {
      return since(name, 0).size();
    }
  }
}
