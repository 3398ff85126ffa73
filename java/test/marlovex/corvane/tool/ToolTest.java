package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The zelk tool as its users run it: the jar in a JVM of its own (with -Xcheck:jni), in a working
 * directory of its own, checked by exit status and output. The jar comes from the system property
 * zelk.jar, the libraries from java.library.path.
 */
class ToolTest {
  private static final long LIMIT_S = 60;

  /** What one run of the tool left behind. */
  record Run(int status, String out, String err) {
    String all() {
      return out + err;
    }
  }

  // ------------------------------------------------------------- running zelk --

  private static List<String> command(List<String> args) {
    List<String> cmd = new ArrayList<>();
    cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-jar");
    cmd.add(Path.of(System.getProperty("zelk.jar")).toAbsolutePath().toString());
    cmd.addAll(args);
    return cmd;
  }

  private static Process start(Path dir, String tag, List<String> args) throws IOException {
    return new ProcessBuilder(command(args))
        .directory(dir.toFile())
        .redirectOutput(dir.resolve(tag + ".out").toFile())
        .redirectError(dir.resolve(tag + ".err").toFile())
        .start();
  }

  private static Run zelk(Path dir, String... args) throws Exception {
    String tag = "run" + System.nanoTime();
    Process p = start(dir, tag, List.of(args));
    assertTrue(p.waitFor(LIMIT_S, TimeUnit.SECONDS), "zelk " + String.join(" ", args) + " hung");
    Run r =
        new Run(p.exitValue(), read(dir.resolve(tag + ".out")), read(dir.resolve(tag + ".err")));
    assertCleanOutput(r.all());
    return r;
  }

  private static String read(Path p) throws IOException {
    return Files.exists(p) ? Files.readString(p, StandardCharsets.ISO_8859_1) : "";
  }

  /** No trace, no JNI complaint: what an expected failure must never show. */
  private static void assertCleanOutput(String text) {
    assertFalse(text.contains("Exception"), text);
    assertFalse(text.contains("\tat "), text);
    assertFalse(text.contains("WARNING in native method"), text);
  }

  /** An expected failure: one line on standard error, nothing on standard output. */
  private static void assertOneLineFailure(Run r, String... mentions) {
    assertEquals(1, r.status(), r.all());
    assertEquals(1, r.err().strip().lines().count(), r.err());
    for (String m : mentions) assertTrue(r.err().contains(m), "'" + m + "' missing in " + r.err());
  }

  private static Path workDir(String name) throws IOException {
    return Files.createTempDirectory(Path.of("").toAbsolutePath(), name + "-");
  }

  private static int freePort() throws IOException {
    try (ServerSocket s = new ServerSocket(0)) {
      return s.getLocalPort();
    }
  }

  /** A running "zelk serve", stopped as Ctrl-C would stop it (a signal that runs the hooks). */
  static final class Server implements AutoCloseable {
    final Process process;
    final Path out;

    Server(Path dir, String tag, String... args) throws Exception {
      process = start(dir, tag, List.of(args));
      out = dir.resolve(tag + ".out");
      awaitOutput("listening on port");
    }

    String output() throws IOException {
      return read(out);
    }

    void awaitOutput(String text) throws Exception {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
      while (!output().contains(text)) {
        assertTrue(process.isAlive(), "serve ended early: " + output());
        assertTrue(System.nanoTime() < deadline, "serve never printed '" + text + "': " + output());
        Thread.sleep(20);
      }
    }

    /** SIGTERM, which runs the shutdown hook as Ctrl-C does; returns the output. */
    String stop() throws Exception {
      process.destroy();
      assertTrue(process.waitFor(20, TimeUnit.SECONDS), "serve did not stop: " + output());
      return output();
    }

    @Override
    public void close() {
      process.destroyForcibly();
    }
  }

  // -------------------------------------------------------------------- tests --

  @Test
  void serveAndSendTalkOnLoopback() throws Exception {
    Path dir = workDir("serve-send");
    int port = freePort();
    String p = Integer.toString(port);
    try (Server echo = new Server(dir, "echo", "serve", "--port", p)) {
      // comp travels as one byte: 200 comes back as the signed byte -56.
      Run r =
          zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--comp", "200", "hello", "you");
      assertEquals(0, r.status(), r.all());
      assertEquals("answer: 9 bytes, comp -56\nhello you\n", r.out());
      echo.awaitOutput("conn 1: 9 bytes, comp -56: \"hello you\"");

      // The largest message, binary, back byte for byte.
      byte[] big = new byte[65536];
      new Random(7).nextBytes(big);
      Files.write(dir.resolve("big.bin"), big);
      r =
          zelk(
              dir, "send", "--host", "localhost", "--port", p, "--file", "big.bin", "--out",
              "back.bin");
      assertEquals(0, r.status(), r.all());
      assertTrue(r.out().startsWith("answer: 65536 bytes, comp 0"), r.out());
      assertArrayEquals(big, Files.readAllBytes(dir.resolve("back.bin")));

      // One byte over: the client library refuses it (-2) and nothing reaches the server.
      Files.write(dir.resolve("over.bin"), new byte[65537]);
      r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--file", "over.bin");
      assertOneLineFailure(r, "65537 bytes refused", "-2");
      assertFalse(echo.output().contains("65537"), echo.output());

      // Several frames on one connection, binary shown as hex.
      r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--repeat=3", "--hex", "00:01ff");
      assertEquals(0, r.status(), r.all());
      assertEquals(3, r.out().lines().filter(l -> l.equals("00 01 ff")).count(), r.out());
      assertTrue(r.out().contains("answer 3 of 3: 3 bytes, comp 0"), r.out());

      String out = echo.stop();
      assertTrue(out.endsWith("zelk serve: stopped\n"), out);
      assertEquals(4, out.lines().filter(l -> l.matches("conn \\d+: accepted.*")).count(), out);
    }

    // A fixed answer, and a stop while a client is still connected: the hook closes the
    // connection, which wakes its thread, and ends the endpoint.
    try (Server fixed = new Server(dir, "fixed", "serve", "--port", p, "--reply", "pong");
        java.net.Socket idle = new java.net.Socket("127.0.0.1", port)) {
      Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--comp", "-3", "ping");
      assertEquals("answer: 4 bytes, comp -3\npong\n", r.out());
      fixed.awaitOutput("conn 1: accepted");
      String out = fixed.stop();
      assertTrue(out.contains("stopping: closing 1 connection and the endpoint"), out);
      assertTrue(out.endsWith("zelk serve: stopped\n"), out);
      assertEquals(-1, idle.getInputStream().read(), "the idle connection was not closed");
    }
  }

  @Test
  void unreachablePortGivesOneCleanLine() throws Exception {
    Path dir = workDir("unreachable");
    String port = Integer.toString(freePort()); // nobody listens there
    Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", port, "hello");
    assertOneLineFailure(r, "cannot connect to 127.0.0.1:" + port, "cliError.log");
    String log = read(dir.resolve("cliError.log"));
    assertTrue(log.contains("comTcpFunc:tcpConnect(127.0.0.1, " + port + ") failed(-1)"), log);
  }

  @Test
  void execAndSystemReportWhatTheProgramDid() throws Exception {
    Path dir = workDir("exec");
    Run r = zelk(dir, "exec", "--timeout", "300", "--kill", "sleep", "30");
    assertEquals(124, r.status(), r.all());
    assertTrue(r.out().contains("still running after 300 ms"), r.out());
    assertTrue(r.out().contains("ended: terminated (jnTerm 555)"), r.out());

    r = zelk(dir, "exec", "--timeout", "20000", "sh -c \"exit 3\"");
    assertEquals(3, r.status(), r.all());
    assertTrue(r.out().endsWith("exit code 3\n"), r.out());

    // Several words are quoted so that the launcher's splitting gives them back unchanged.
    String[] words = {"a b", "", "q\"uote", "x\\\"y", "end \\", "back\\", "tab\there"};
    List<String> args = new ArrayList<>(List.of("exec", "printf", "[%s]"));
    args.addAll(List.of(words));
    r = zelk(dir, args.toArray(String[]::new));
    assertEquals(0, r.status(), r.all());
    assertTrue(r.out().contains("[" + String.join("][", words) + "]"), r.out());

    Files.createDirectory(dir.resolve("sub"));
    r = zelk(dir, "exec", "--dir", "sub", "sh", "-c", "pwd");
    assertTrue(r.out().contains(dir.resolve("sub").toRealPath() + "\n"), r.out());

    r = zelk(dir, "exec", "--dir", "no-such-dir", "true");
    assertOneLineFailure(r, "cannot start", "runhost.log");
    assertTrue(read(dir.resolve("runhost.log")).contains("(err)zelkExec:exExecute()"));

    r = zelk(dir, "system", "echo", "from sh;", "exit", "4");
    assertEquals(4, r.status(), r.all());
    assertEquals("from sh\nexit status 4\n", r.out());
  }

  @Test
  void badArgumentsGiveUsageAndStatus2() throws Exception {
    String[][] bad = {
      {},
      {"bogus"},
      {"serve"},
      {"serve", "--port", "0"},
      {"serve", "--port", "x"},
      {"serve", "--port", "7000", "--echo", "--reply", "x"},
      {"serve", "--port", "7000", "extra"},
      {"serve", "--port", "7000", "--port", "7001"},
      {"send", "--port", "7000", "hi"},
      {"send", "--host", "h", "--port", "7000"},
      {"send", "--host", "h", "--port", "7000", "--hex", "abc"},
      {"send", "--host", "h", "--port", "7000", "--hex", "zz"},
      {"send", "--host", "h", "--port", "7000", "--comp", "256", "x"},
      {"send", "--host", "h", "--port", "7000", "--file", "f", "text"},
      {"send", "--host", "h".repeat(65), "--port", "7000", "x"},
      {"send", "--host", "h", "--port", "7000", "--timeout"},
      {"send", "--bogus"},
      {"exec"},
      {"exec", "--kill", "true"},
      {"exec", "--timeout", "-5", "true"},
      {"system"},
      {"demo", "extra"},
    };
    for (String[] args : bad) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      ByteArrayOutputStream err = new ByteArrayOutputStream();
      int status = Zelk.run(args, new PrintStream(out, true), new PrintStream(err, true));
      String what = String.join(" ", args) + " -> " + err;
      assertEquals(2, status, what);
      assertEquals("", out.toString(), what);
      assertTrue(err.toString().contains("usage: zelk"), what);
    }
    // Every command and the tool itself answer --help with their usage, and exit 0.
    for (String[] args :
        new String[][] {
          {"--help"}, {"serve", "--help"}, {"send", "-h"}, {"exec", "--help"},
          {"system", "--help"}, {"demo", "--help"}, {"send", "--host", "h", "--help"}
        }) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      int status = Zelk.run(args, new PrintStream(out, true), new PrintStream(out, true));
      assertEquals(0, status, String.join(" ", args));
      assertTrue(out.toString().startsWith("usage: zelk"), out.toString());
    }
    // The real entry point: status 2, usage on standard error, nothing else.
    Run r = zelk(workDir("args"), "send", "--host", "h", "--port", "seven", "hi");
    assertEquals(2, r.status(), r.all());
    assertEquals("", r.out());
    assertTrue(r.err().startsWith("zelk send: --port needs a whole number"), r.err());
  }

  @Test
  void demoRunsToTheEnd() throws Exception {
    Run r = zelk(workDir("demo"), "demo");
    assertEquals(0, r.status(), r.all());
    String out = r.out();
    for (String shown :
        new String[] {
          "65537 bytes -> -2", "invalid recvlen(0)", "failed to recv length",
          "= -9999", "= 555", "jnWait", "hello from the command interpreter",
          "CreateProcess() failed:2", "Done in"
        }) {
      assertTrue(out.contains(shown), "'" + shown + "' missing in\n" + out);
    }
    // It ran in a directory of its own and left the logs there.
    Matcher m = Pattern.compile("The logs are in (.*):").matcher(out);
    assertTrue(m.find(), out);
    Path logs = Path.of(m.group(1));
    assertTrue(Files.exists(logs.resolve("svrError.log")), out);
    assertTrue(Files.exists(logs.resolve("runhost.log")), out);
    try (var files = Files.list(logs)) {
      files.forEach(f -> f.toFile().delete());
    }
    Files.delete(logs);
  }
}
