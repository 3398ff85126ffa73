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
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The zelk tool as its users run it: the jar in a JVM of its own (with -Xcheck:jni), in a working
 * directory of its own, checked by exit status and output. The jar comes from the system property
 * zelk.jar, the libraries from java.library.path.
 */
class ToolTest {
  /**
   * How long a test waits for the tool to say or do what it waits for, and for a run to end: far
   * more than they take, since a machine loaded well beyond its cores starts a JVM slowly. A run
   * that goes as it should never waits that long.
   */
  static final long WAIT_S = 120;

  private static final long LIMIT_S = 180;

  /** What one run of the tool left behind. */
  record Run(int status, String out, String err) {
    String all() {
      return out + err;
    }
  }

  // ------------------------------------------------------------- running zelk --

  static List<String> command(List<String> args) {
    List<String> cmd = new ArrayList<>();
    cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-jar");
    cmd.add(Path.of(System.getProperty("zelk.jar")).toAbsolutePath().toString());
    cmd.addAll(args);
    return cmd;
  }

  static Process start(Path dir, String tag, List<String> args) throws IOException {
    return start(dir, tag, args, null);
  }

  static Process start(Path dir, String tag, List<String> args, byte[] input)
      throws IOException {
    ProcessBuilder b =
        new ProcessBuilder(command(args))
            .directory(dir.toFile())
            .redirectOutput(dir.resolve(tag + ".out").toFile())
            .redirectError(dir.resolve(tag + ".err").toFile());
    if (input != null) {
      Files.write(dir.resolve(tag + ".in"), input);
      b.redirectInput(dir.resolve(tag + ".in").toFile());
    }
    return b.start();
  }

  static Run zelk(Path dir, String... args) throws Exception {
    return zelkWithInput(dir, null, args);
  }

  /** zelk with standard input read from the given bytes (null: none). */
  static Run zelkWithInput(Path dir, byte[] input, String... args) throws Exception {
    String tag = "run" + System.nanoTime();
    Process p = start(dir, tag, List.of(args), input);
    assertTrue(p.waitFor(LIMIT_S, TimeUnit.SECONDS), "zelk " + String.join(" ", args) + " hung");
    Run r =
        new Run(p.exitValue(), read(dir.resolve(tag + ".out")), read(dir.resolve(tag + ".err")));
    assertCleanOutput(r.all());
    return r;
  }

  static String read(Path p) throws IOException {
    return Files.exists(p) ? Files.readString(p, StandardCharsets.ISO_8859_1) : "";
  }

  /** No trace, no JNI complaint: what an expected failure must never show. */
  static void assertCleanOutput(String text) {
    assertFalse(text.contains("Exception"), text);
    assertFalse(text.contains("\tat "), text);
    assertFalse(text.contains("WARNING in native method"), text);
  }

  /** An expected failure: one line on standard error, nothing on standard output. */
  static void assertOneLineFailure(Run r, String... mentions) {
    assertEquals(1, r.status(), r.all());
    assertEquals(1, r.err().strip().lines().count(), r.err());
    for (String m : mentions) assertTrue(r.err().contains(m), "'" + m + "' missing in " + r.err());
  }

  static Path workDir(String name) throws IOException {
    return Files.createTempDirectory(Path.of("").toAbsolutePath(), name + "-");
  }

  static int freePort() throws IOException {
    try (ServerSocket s = new ServerSocket(0)) {
      return s.getLocalPort();
    }
  }

  /**
   * A running "zelk serve", stopped as Ctrl-C would stop it (a signal that runs the hooks). Its
   * frames go to standard output, its status lines to standard error.
   */
  static final class Server implements AutoCloseable {
    final Process process;
    final Path out;
    final Path err;

    Server(Path dir, String tag, String... args) throws Exception {
      process = start(dir, tag, List.of(args));
      out = dir.resolve(tag + ".out");
      err = dir.resolve(tag + ".err");
      awaitStatus("listening on port");
    }

    String output() throws IOException {
      return read(out);
    }

    String status() throws IOException {
      return read(err);
    }

    void awaitOutput(String text) throws Exception {
      await(out, text);
    }

    void awaitStatus(String text) throws Exception {
      await(err, text);
    }

    private void await(Path file, String text) throws Exception {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_S);
      while (!read(file).contains(text)) {
        assertTrue(process.isAlive(), "serve ended early: " + status());
        assertTrue(
            System.nanoTime() < deadline, "serve never printed '" + text + "': " + read(file));
        Thread.sleep(20);
      }
    }

    /** SIGTERM, which runs the shutdown hook as Ctrl-C does; returns the status lines. */
    String stop() throws Exception {
      process.destroy();
      assertTrue(process.waitFor(WAIT_S, TimeUnit.SECONDS), "serve did not stop: " + status());
      return status();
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
      // comp travels as one byte: 200 comes back as the signed byte -56, which send shows as
      // the 200 it was given (serve, given none, shows it signed). Standard output holds the
      // answer exactly as received; its length and comp are status.
      Run r =
          zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--comp", "200", "hello", "you");
      assertEquals(0, r.status(), r.all());
      assertEquals("hello you", r.out());
      assertEquals("answer: 9 bytes, comp 200\n", r.err()); // shown in the form given
      echo.awaitOutput("conn 1: 9 bytes, comp -56: \"hello you\"\n");

      // The largest message, binary, back byte for byte; read from standard input.
      byte[] big = new byte[65536];
      new Random(7).nextBytes(big);
      r =
          zelkWithInput(
              dir, big, "send", "--host", "localhost", "--port", p, "--out", "back.bin", "-");
      assertEquals(0, r.status(), r.all());
      assertEquals("", r.out());
      assertTrue(r.err().startsWith("answer: 65536 bytes, comp 0"), r.err());
      assertArrayEquals(big, Files.readAllBytes(dir.resolve("back.bin")));

      // One byte over: the client refuses it and nothing reaches the server; the one line is
      // the API's exception.
      Files.write(dir.resolve("over.bin"), new byte[65537]);
      r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--file", "over.bin");
      assertOneLineFailure(r, "zelk send: ", "65537 bytes", "65536");
      assertFalse(echo.output().contains("65537"), echo.output());

      // Several frames on one connection, binary: raw on standard output.
      r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--repeat=3", "--hex", "00:01ff");
      assertEquals(0, r.status(), r.all());
      assertEquals("\u0000\u0001\u00ff".repeat(3), r.out());
      assertTrue(r.err().contains("answer 3 of 3: 3 bytes, comp 0"), r.err());

      String status = echo.stop();
      assertTrue(status.endsWith("zelk serve: stopped\n"), status);
      assertEquals(
          4, status.lines().filter(l -> l.matches("conn \\d+: accepted.*")).count(), status);
      // Standard output holds one line per frame received, nothing else.
      assertTrue(echo.output().lines().allMatch(l -> l.matches("conn \\d+: \\d+ bytes, comp .*")),
          echo.output());
    }

    // A fixed answer, and a stop while a client is still connected: the hook closes the
    // connection, which wakes its thread, and ends the endpoint.
    try (Server fixed = new Server(dir, "fixed", "serve", "--port", p, "--reply", "pong");
        java.net.Socket idle = new java.net.Socket("127.0.0.1", port)) {
      Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--comp", "-3", "ping");
      assertEquals("pong", r.out());
      assertEquals("answer: 4 bytes, comp -3\n", r.err());
      fixed.awaitStatus("conn 1: accepted");
      // The client has gone; the server may see it a moment later.
      fixed.awaitStatus("conn 2: closed");
      String status = fixed.stop();
      assertTrue(status.contains("stopping: closing 1 connection and the endpoint"), status);
      assertTrue(status.endsWith("zelk serve: stopped\n"), status);
      assertEquals(-1, idle.getInputStream().read(), "the idle connection was not closed");
    }

    // An answer the server library refuses to send (a --reply over 65536 bytes) ends that
    // connection with the exception's line; the client sees the connection go.
    try (Server big = new Server(dir, "big", "serve", "--port", p, "--reply", "r".repeat(65537))) {
      Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "ping");
      assertOneLineFailure(r, "zelk send: ", "receive");
      big.awaitStatus("conn 1: closed: ");
      assertTrue(big.status().contains("65537 bytes"), big.status());
      assertTrue(big.stop().endsWith("zelk serve: stopped\n"), big.status());
    }
  }

  /**
   * serve on one worker with an idle limit: a connection that sends nothing is closed, with its
   * status line and one line in the library's log, while a client is answered.
   */
  @Test
  void serveClosesIdleConnectionsOnItsWorkers() throws Exception {
    Path dir = workDir("serve-idle");
    int port = freePort();
    String p = Integer.toString(port);
    try (Server s = new Server(dir, "idle", "serve", "--port", p, "--workers", "1", "--idle",
            "0.3", "--quiet");
        java.net.Socket idle = new java.net.Socket("127.0.0.1", port)) {
      assertTrue(s.status().contains("on 1 worker, idle limit 300 ms"), s.status());
      idle.setSoTimeout(20_000);
      assertEquals(-1, idle.getInputStream().read(), "the idle connection was not closed");
      s.awaitStatus("conn 1: closed: ");
      Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "ping");
      assertEquals("ping", r.out(), r.all());
      assertTrue(s.stop().endsWith("zelk serve: stopped\n"), s.status());
    }
    List<String> log = Files.readAllLines(dir.resolve("svrError.log"));
    assertEquals(1, log.stream().filter(l -> l.contains("idle connection closed(")).count(),
        log.toString());
  }

  /** -x and --json of send and serve show the frame: header fields named, payload exact. */
  @Test
  void hexdumpAndJsonShowEachFrame() throws Exception {
    Path dir = workDir("inspect");
    String p = Integer.toString(freePort());
    try (Server dump = new Server(dir, "dump", "serve", "--port", p, "--json")) {
      // 20 bytes: a second dump row, a non-ASCII byte, comp 255 (-1 on the server's side).
      String hex = "68 65 6c 6c 6f 00 ff 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d";
      Run r =
          zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "--comp=255", "-x", "--hex", hex);
      assertEquals(0, r.status(), r.all());
      String received =
          "received frame 1\n"
              + "00000000  14 00 00 00 ff -- -- --                           header: length 20,"
              + " comp 255, reserved -- (not reported)\n"
              + "00000008  68 65 6c 6c 6f 00 ff 41  42 43 44 45 46 47 48 49  |hello..ABCDEFGHI|\n"
              + "00000018  4a 4b 4c 4d                                       |JKLM|\n";
      assertEquals(received, r.out());
      assertTrue(r.err().startsWith("sent frame 1\n00000000  14 00 00 00 ff -- -- --"), r.err());

      r =
          zelk(
              dir, "send", "--host", "127.0.0.1", "--port", p, "--json", "--repeat", "2",
              "say \"hi\"");
      assertEquals(0, r.status(), r.all());
      List<String> lines = r.out().lines().toList();
      assertEquals(2, lines.size(), r.out());
      Map<String, Object> second = MiniJson.object(lines.get(1));
      assertEquals(Map.of("frame", 2.0, "length", 8.0, "comp", 0.0, "text", "say \"hi\""), second);

      // The server's --json: one object per frame received, binary payloads in base64.
      dump.awaitOutput("\"text\":\"say \\\"hi\\\"\"");
      List<Map<String, Object>> frames = new ArrayList<>();
      for (String line : dump.output().lines().toList()) frames.add(MiniJson.object(line));
      assertEquals(3, frames.size(), dump.output());
      Map<String, Object> first = frames.get(0);
      assertEquals(1.0, first.get("conn"));
      assertEquals(-1.0, first.get("comp"));
      assertEquals(20.0, first.get("length"));
      assertArrayEquals(
          Bytes.parseHex(hex), java.util.Base64.getDecoder().decode((String) first.get("base64")));
      assertEquals(2.0, frames.get(2).get("frame"));
    }
  }

  /** zelk load against zelk serve: every answer verified, the report complete and parseable. */
  @Test
  void loadAgainstServeReportsLatency() throws Exception {
    Path dir = workDir("load");
    String p = Integer.toString(freePort());
    try (Server echo = new Server(dir, "echo", "serve", "--port", p, "--quiet")) {
      Run r =
          zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--connections", "3", "--count",
              "3000", "--size", "1-2000", "--comp", "-7", "--json");
      assertEquals(0, r.status(), r.all());
      Map<String, Object> report = MiniJson.object(r.out().strip());
      assertEquals("closed-loop", report.get("mode"));
      assertEquals(3000.0, report.get("sent"));
      assertEquals(3000.0, report.get("answered"));
      assertEquals(-7.0, report.get("comp"));
      @SuppressWarnings("unchecked")
      Map<String, Object> errors = (Map<String, Object>) report.get("errors");
      assertEquals(0.0, errors.get("total"), r.out());
      @SuppressWarnings("unchecked")
      Map<String, Object> latency = (Map<String, Object>) report.get("latency_us");
      double last = 0;
      for (String k : new String[] {"min", "p50", "p90", "p99", "p99_9", "max"}) {
        double v = (Double) latency.get(k);
        assertTrue(v > 0 && v >= last, k + " out of order in " + r.out());
        last = v;
      }
      assertEquals("", echo.output(), "--quiet shows no frame");

      // Constant rate, by time, with a warm-up: the text report.
      r =
          zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--connections", "2", "--rate",
              "400", "--duration", "500ms", "--warmup", "200ms");
      // Whether a busy machine keeps 400/s is not this test's matter; that the report and the
      // status agree on it is.
      boolean behind = r.out().contains("(not reached)");
      assertEquals(behind ? 1 : 0, r.status(), r.all());
      assertEquals(behind, r.err().contains("the rate asked was not reached: asked 400/s"), r.err());
      for (String shown :
          new String[] {
            "constant rate 400/s", "errors      0\n", "from the time each message was due",
            "p50", "p99.9", "max", "after 0.200 s of warm-up", "  rate        asked 400/s, achieved "
          }) {
        assertTrue(r.out().contains(shown), "'" + shown + "' missing in\n" + r.out());
      }
      assertFalse(r.out().contains("zelk load: 1 s"), "progress belongs on standard error");
    }

    // A peer that does not echo: every answer is counted as wrong, and the status says so.
    try (Server pong =
        new Server(dir, "pong", "serve", "--port", p, "--reply", "pong", "--quiet")) {
      Run r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--count", "20", "--size", "4",
          "--json");
      assertEquals(1, r.status(), r.all());
      @SuppressWarnings("unchecked")
      Map<String, Object> errors =
          (Map<String, Object>) MiniJson.object(r.out().strip()).get("errors");
      assertEquals(20.0, errors.get("bytes"), r.out());
      assertEquals(20.0, errors.get("total"), r.out());
      assertEquals(
          1, r.err().lines().filter(l -> l.startsWith("zelk load: 20 errors")).count(), r.err());
    }
  }

  /**
   * zelk load keeps its word: a run by duration ends then, whatever the peer does (the client's
   * time limit here is an hour: only the end of the run can end it within the harness's limit);
   * a rate it cannot keep is said and fails; --payload sends the file, --hgrm writes the whole
   * distribution; a message the client refuses ends the run with the exception's line.
   */
  @Test
  void loadKeepsItsWord() throws Exception {
    Path dir = workDir("load-word");
    // A peer that takes the connections and never answers.
    try (ServerSocket silent = new ServerSocket(0)) {
      List<java.net.Socket> taken = new ArrayList<>();
      Thread acceptor = new Thread(() -> {
        try {
          while (true) taken.add(silent.accept());
        } catch (IOException e) {
          // closed: the test is over
        }
      });
      acceptor.setDaemon(true);
      acceptor.start();
      Run r = zelk(dir, "load", "--host", "127.0.0.1", "--port",
          Integer.toString(silent.getLocalPort()), "--connections", "2", "--duration", "1s",
          "--timeout", "3600", "--json");
      assertEquals(1, r.status(), r.all());
      Map<String, Object> report = MiniJson.object(r.out().strip());
      @SuppressWarnings("unchecked")
      Map<String, Object> errors = (Map<String, Object>) report.get("errors");
      assertEquals(2.0, errors.get("receive"), r.out()); // one unanswered message each
      assertEquals(0.0, report.get("answered"), r.out());
      assertTrue(r.err().contains("zelk load: 2 errors"), r.err());
      for (java.net.Socket c : taken) c.close();
    }

    String p = Integer.toString(freePort());
    try (Server echo = new Server(dir, "echo", "serve", "--port", p, "--json")) {
      // A rate no machine keeps: the run still ends after its duration, says so, and fails.
      Run r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--rate", "10000000",
          "--duration", "1s", "--connections", "2", "--json");
      assertEquals(1, r.status(), r.all());
      Map<String, Object> report = MiniJson.object(r.out().strip());
      assertEquals(false, report.get("rate_reached"), r.out());
      double achieved = (Double) report.get("rate_achieved");
      assertTrue(achieved > 0 && achieved < 10_000_000, r.out());
      assertTrue(r.err().contains("the rate asked was not reached: asked 10000000/s, achieved "),
          r.err());

      // The payload of a file, every answer checked against it; the distribution to a file.
      byte[] payload = "{payload 7}".getBytes(StandardCharsets.UTF_8);
      Files.write(dir.resolve("msg.bin"), payload);
      int before = echo.output().lines().toList().size();
      r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--count", "5", "--payload",
          "msg.bin", "--hgrm", "lat.hgrm");
      assertEquals(0, r.status(), r.all());
      assertTrue(r.out().contains(payload.length + "-byte messages from msg.bin"), r.out());
      List<String> frames = echo.output().lines().toList();
      assertEquals(before + 5, frames.size(), echo.output());
      for (String f : frames.subList(before, frames.size())) {
        assertEquals("{payload 7}", MiniJson.object(f).get("text"), f);
      }
      String hgrm = Files.readString(dir.resolve("lat.hgrm"));
      assertTrue(hgrm.strip().startsWith("Value     Percentile TotalCount 1/(1-Percentile)"), hgrm);
      assertTrue(hgrm.contains("Total count    =            5"), hgrm);
      assertTrue(hgrm.contains(" 1.000000000000          5"), hgrm); // the last row: all of them

      // Longer than the client sends: the API refuses it, the run ends with that one line.
      r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--size", "70000");
      assertOneLineFailure(r, "zelk load: ", "70000 bytes");
      assertEquals("", r.out());
    }

    // Answers are checked against the payload: a peer that always says "pong" answers a
    // payload of "pong" rightly, and any other wrongly.
    try (Server pong = new Server(dir, "pong", "serve", "--port", p, "--reply", "pong", "--quiet")) {
      Files.writeString(dir.resolve("pong.txt"), "pong");
      Files.writeString(dir.resolve("ping.txt"), "ping");
      Run r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--count", "10",
          "--payload", "pong.txt");
      assertEquals(0, r.status(), r.all());
      r = zelk(dir, "load", "--host", "127.0.0.1", "--port", p, "--count", "10", "--payload",
          "ping.txt", "--json");
      assertEquals(1, r.status(), r.all());
      @SuppressWarnings("unchecked")
      Map<String, Object> errors =
          (Map<String, Object>) MiniJson.object(r.out().strip()).get("errors");
      assertEquals(10.0, errors.get("bytes"), r.out());
    }
  }

  /**
   * send and load with short limits: one attempt against a port nobody listens on fails at once
   * with one attempt in the log, a limit of 200 ms gives up on a server that never answers; and
   * the options that exclude each other or lie out of range are bad arguments.
   */
  @Test
  void shortClientLimitsGiveUpAtOnce() throws Exception {
    Path dir = workDir("short-limits");
    String closed = Integer.toString(freePort()); // nobody listens there
    Run once = zelk(dir, "send", "--host", "127.0.0.1", "--port", closed, "--attempts", "1",
        "--pause-ms", "0", "hello");
    assertOneLineFailure(once, "zelk send: ", "tcpConnect(127.0.0.1, " + closed + ") failed");
    assertEquals(1, count(read(dir.resolve("cliError.log")), ") retry("), "one attempt");

    try (ServerSocket silent = new ServerSocket(0, 5, java.net.InetAddress.getLoopbackAddress())) {
      String port = Integer.toString(silent.getLocalPort()); // connects, never answers
      Run quiet = zelk(dir, "send", "--host", "127.0.0.1", "--port", port, "--limit-ms", "200",
          "hello");
      assertOneLineFailure(quiet, "zelk send: ", "time-out process");
      Run load = zelk(dir, "load", "--host", "127.0.0.1", "--port", closed, "--attempts", "1",
          "--limit-ms", "200", "--count", "1");
      assertEquals(1, load.status(), load.all());
    }

    String[][] bad = {
      {"send", "--timeout", "30", "--limit-ms", "200"},
      {"send", "--attempts", "0"},
      {"send", "--pause-ms", "-1"},
      {"send", "--limit-ms", "0"},
      {"send", "--timeout", "0", "--attempts", "1"},
      {"load", "--timeout", "30", "--limit-ms", "200"},
      {"load", "--attempts", "0"},
    };
    for (String[] args : bad) {
      List<String> all = new ArrayList<>(List.of(args));
      all.addAll(List.of("--host", "127.0.0.1", "--port", closed));
      if (args[0].equals("send")) all.add("hello");
      Run r = zelk(dir, all.toArray(new String[0]));
      assertEquals(2, r.status(), String.join(" ", all) + ": " + r.all());
    }
  }

  /** serve --bind: clients of that address only; text that is no address fails at once. */
  @Test
  void serveListensOnTheBindAddressOnly() throws Exception {
    Path dir = workDir("bind");
    String p = Integer.toString(freePort());
    try (Server loop = new Server(dir, "loop", "serve", "--port", p, "--bind", "127.0.0.1")) {
      assertTrue(loop.status().contains("at 127.0.0.1"), loop.status());
      Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", p, "hi");
      assertEquals(0, r.status(), r.all());
      assertEquals("hi", r.out());
      Run other = zelk(dir, "send", "--host", "127.0.0.2", "--port", p, "--attempts", "1", "hi");
      assertOneLineFailure(other, "zelk send: ", "tcpConnect(127.0.0.2, " + p + ") failed");
    }
    Run bad = zelk(dir, "serve", "--port", p, "--bind", "localhost");
    assertOneLineFailure(bad, "invalid bind address(localhost)");
  }

  private static int count(String text, String part) {
    int n = 0;
    for (int i = text.indexOf(part); i >= 0; i = text.indexOf(part, i + 1)) n++;
    return n;
  }

  /** Waits out the client's seven connection attempts (about 7 s). */
  @Test
  @Tag("connect-retries")
  void unreachablePortGivesOneCleanLine() throws Exception {
    Path dir = workDir("unreachable");
    String port = Integer.toString(freePort()); // nobody listens there
    Run r = zelk(dir, "send", "--host", "127.0.0.1", "--port", port, "hello");
    // The one line is the exception's: its message and the line the library logged for this
    // very connect, which is also in the log file.
    String line = "comTcpFunc:tcpConnect(127.0.0.1, " + port + ") failed";
    assertOneLineFailure(r, "zelk send: ", line);
    String log = read(dir.resolve("cliError.log"));
    assertTrue(log.contains(line), log);
  }

  @Test
  void execAndSystemReportWhatTheProgramDid() throws Exception {
    Path dir = workDir("exec");
    Run r = zelk(dir, "exec", "--timeout", "300", "--kill", "sleep", "30");
    assertEquals(124, r.status(), r.all());
    assertTrue(r.err().contains("still running after 300 ms"), r.err());
    assertTrue(r.err().endsWith("ended: terminated\n"), r.err());

    r = zelk(dir, "exec", "--timeout", "20000", "sh -c \"echo to-out; exit 3\"");
    assertEquals(3, r.status(), r.all());
    assertEquals("to-out\n", r.out());
    assertTrue(r.err().endsWith("exit code 3\n"), r.err());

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

    // Found and executable, yet the start fails: 126, with the library's reason.
    Path garbage = dir.resolve("garbage");
    Files.write(garbage, new byte[] {1, 2, 3, 4});
    garbage.toFile().setExecutable(true);
    r = zelk(dir, "exec", "./garbage");
    assertEquals(126, r.status(), r.all());
    assertTrue(r.err().contains("(err)zelkExec:exExecute() CreateProcess() failed:"), r.err());
    assertTrue(read(dir.resolve("runhost.log")).contains("(err)zelkExec:exExecute()"));

    r = zelk(dir, "system", "echo", "from sh;", "exit", "4");
    assertEquals(4, r.status(), r.all());
    assertEquals("from sh\n", r.out());
    assertEquals("exit status 4\n", r.err());

    // --quiet: the program's output and status, none of zelk's own lines.
    record Quiet(int status, String out, String... args) {}
    for (Quiet q :
        new Quiet[] {
          new Quiet(3, "x\n", "exec", "--quiet", "sh", "-c", "echo x; exit 3"),
          new Quiet(124, "", "exec", "--quiet", "--timeout", "0", "sleep", "1"),
          new Quiet(124, "", "exec", "--timeout", "100", "--quiet", "--kill", "sleep", "30"),
          new Quiet(137, "", "exec", "--quiet", "sh", "-c", "kill -9 $$"),
          new Quiet(5, "y\n", "system", "--quiet", "echo y; exit 5"),
        }) {
      r = zelk(dir, q.args());
      String what = String.join(" ", q.args()) + " -> " + r.all();
      assertEquals(q.status(), r.status(), what);
      assertEquals(q.out(), r.out(), what);
      assertEquals("", r.err(), what);
    }
    // A failure still says why, on one line.
    r = zelk(dir, "exec", "--quiet", "./garbage");
    assertEquals(126, r.status(), r.all());
    assertEquals(1, r.err().lines().count(), r.err());
  }

  /**
   * The exit-status table: for exec and system the program's own status or zelk's 124..127; for
   * the other commands 0, 1, 2. Standard output holds only what the program itself wrote.
   */
  @Test
  void exitStatusNeverCollides() throws Exception {
    Path dir = workDir("status");
    Files.write(dir.resolve("plain.txt"), "not a program".getBytes(StandardCharsets.UTF_8));
    Files.createDirectory(dir.resolve("adir"));
    record Case(int status, String errMentions, String... args) {}
    Case[] cases = {
      new Case(0, "exit code 0", "exec", "true"),
      new Case(2, "exit code 2", "exec", "sh", "-c", "exit 2"),
      new Case(137, "killed by signal 9 (exit code 137)\n", "exec", "sh", "-c", "kill -9 $$"),
      new Case(143, "killed by signal 15", "exec", "sh", "-c", "kill -TERM $$"),
      new Case(143, "exit status 143 (killed by signal 15)", "system", "kill -TERM $$"),
      new Case(124, "left running", "exec", "--timeout", "0", "sleep", "1"),
      new Case(125, "no such directory", "exec", "--dir", "no-such-dir", "true"),
      new Case(125, "unknown option --bogus", "exec", "--bogus", "true"),
      new Case(125, "511", "exec", "true", "x".repeat(600)), // the API refuses the line
      new Case(125, "a COMMAND is needed", "system"),
      new Case(126, "not an executable file", "exec", "./plain.txt"),
      new Case(126, "not an executable file", "exec", "./adir"),
      new Case(127, "not found: adir", "exec", "adir"), // no slash: PATH only
      new Case(126, "not an executable file", "exec", "/"),
      new Case(127, "not found: no-such-program", "exec", "no-such-program", "x"),
      new Case(127, "not found: ./nothing-here", "exec", "./nothing-here"),
      new Case(127, "exit status 127", "system", "no-such-program-either"),
      new Case(6, "exit status 6", "system", "exit 6"),
      new Case(2, "usage: zelk send", "send", "--port", "1"),
      new Case(2, "cannot read --file", "send", "--host", "h", "--port", "1", "--file", "x"),
      new Case(2, "usage: zelk load", "load", "--host", "h", "--port", "1", "--size=0"),
      // Refused by the API before any connection: a time limit the library would change (a
      // bad argument), a host name longer than the library takes (the exchange failed).
      new Case(2, "--timeout 5", "send", "--host", "127.0.0.1", "--port", "1", "--timeout", "5",
          "x"),
      new Case(2, "--timeout 29", "load", "--host", "127.0.0.1", "--port", "1", "--timeout",
          "29"),
      new Case(1, "zelk send: ", "send", "--host", "h".repeat(65), "--port", "1", "x"),
      new Case(1, "zelk load: ", "load", "--host", "h".repeat(65), "--port", "1"),
      new Case(2, "usage: zelk", "frobnicate"),
    };
    for (Case c : cases) {
      Run r = zelk(dir, c.args());
      String what = String.join(" ", c.args()) + " -> " + r.all();
      assertEquals(c.status(), r.status(), what);
      assertTrue(r.err().contains(c.errMentions()), what);
      assertEquals("", r.out(), what);
    }
    // No runhost.log line: every refusal above was zelk's own, before any start.
    assertFalse(Files.exists(dir.resolve("runhost.log")), read(dir.resolve("runhost.log")));
  }

  /** --version: the jar's version, then each library with its path, on standard output. */
  @Test
  void versionNamesTheJarAndEveryLibrary() throws Exception {
    Run r = zelk(workDir("version"), "--version");
    assertEquals(0, r.status(), r.all());
    assertEquals("", r.err());
    List<String> lines = r.out().lines().toList();
    assertTrue(lines.get(0).matches("zelk \\S+ \\(.*zelk\\.jar\\)"), r.out());
    for (String lib : new String[] {"zelkSvr", "zelkCli", "zelkExec"}) {
      String line = lines.stream().filter(l -> l.startsWith(lib + " ")).findFirst().orElse("");
      Matcher m = Pattern.compile("^\\S+\\s+(.+) \\(version (.+)\\)$").matcher(line);
      assertTrue(m.matches(), lib + " missing in " + r.out());
      assertTrue(m.group(1).endsWith(System.mapLibraryName(lib)), line);
      assertTrue(Files.exists(Path.of(m.group(1))), line);
    }
  }

  @Test
  void badArgumentsGiveUsageAndStatus2() throws Exception {
    String[][] bad = {
      {},
      {"bogus"},
      {"serve"},
      {"serve", "--port", "-1"},
      {"serve", "--port", "65536"},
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
      {"send", "--host", "h", "--port", "7000", "--timeout"},
      {"send", "--bogus"},
      {"exec"},
      {"exec", "--kill", "true"},
      {"exec", "--timeout", "-5", "true"},
      {"system"},
      {"demo", "extra"},
      {"send", "--host", "h", "--port", "7000", "-x", "--json", "hi"},
      {"serve", "--port", "7000", "--quiet", "--json"},
      {"serve", "--port", "7000", "--workers", "0"},
      {"serve", "--port", "7000", "--idle", "soon"},
      {"serve", "--port", "7000", "--idle", "-1"},
      {"serve", "--port", "7000", "--progress", "-1"},
      {"serve", "--port", "7000", "--max-conns", "4"},
      {"load"},
      {"load", "--host", "h"},
      {"load", "--host", "h", "--port", "7000", "--count", "5", "--duration", "1s"},
      {"load", "--host", "h", "--port", "7000", "--duration", "soon"},
      {"load", "--host", "h", "--port", "7000", "--duration", "0"},
      {"load", "--host", "h", "--port", "7000", "--rate", "0"},
      {"load", "--host", "h", "--port", "7000", "--rate", "fast"},
      {"load", "--host", "h", "--port", "7000", "--size", "4", "--payload", "f"},
      {"load", "--host", "h", "--port", "7000", "--payload", "no-such-file"},
      {"load", "--host", "h", "--port", "7000", "--size", "9-3"},
      {"load", "--host", "h", "--port", "7000", "--connections", "0"},
      {"load", "--host", "h", "--port", "7000", "extra"},
      {"--version", "extra"},
    };
    for (String[] args : bad) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      ByteArrayOutputStream err = new ByteArrayOutputStream();
      int status = Zelk.run(args, new PrintStream(out, true), new PrintStream(err, true));
      String what = String.join(" ", args) + " -> " + err;
      // exec and system keep 1..124 for the program: bad arguments are zelk's failure, 125.
      boolean launcher = args.length > 0 && (args[0].equals("exec") || args[0].equals("system"));
      assertEquals(launcher ? 125 : 2, status, what);
      assertEquals("", out.toString(), what);
      assertTrue(err.toString().contains("usage: zelk"), what);
    }
    // Every command and the tool itself answer --help with their usage, and exit 0.
    for (String[] args :
        new String[][] {
          {"--help"}, {"serve", "--help"}, {"send", "-h"}, {"exec", "--help"},
          {"system", "--help"}, {"demo", "--help"}, {"send", "--host", "h", "--help"},
          {"load", "--help"}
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

  /** A small JSON reader for the tool's one-line objects: numbers become Double. */
  static final class MiniJson {
    private final String s;
    private int i;

    private MiniJson(String s) {
      this.s = s;
    }

    @SuppressWarnings("unchecked")
    static Map<String, Object> object(String text) {
      MiniJson j = new MiniJson(text);
      Object v = j.value();
      j.blanks();
      assertEquals(text.length(), j.i, "trailing text in " + text);
      assertTrue(v instanceof Map, text);
      return (Map<String, Object>) v;
    }

    private void blanks() {
      while (i < s.length() && Character.isWhitespace(s.charAt(i))) i++;
    }

    private void expect(char c) {
      blanks();
      assertTrue(i < s.length() && s.charAt(i) == c, "'" + c + "' expected at " + i + " in " + s);
      i++;
    }

    private Object value() {
      blanks();
      char c = s.charAt(i);
      if (c == '{') {
        Map<String, Object> m = new LinkedHashMap<>();
        i++;
        blanks();
        if (s.charAt(i) == '}') {
          i++;
          return m;
        }
        do {
          blanks();
          String k = string();
          expect(':');
          assertFalse(m.containsKey(k), "duplicate key " + k + " in " + s);
          m.put(k, value());
          blanks();
        } while (s.charAt(i++) == ',');
        assertEquals('}', s.charAt(i - 1), s);
        return m;
      }
      if (c == '"') return string();
      for (String word : new String[] {"null", "true", "false"}) {
        if (s.startsWith(word, i)) {
          i += word.length();
          return word.equals("null") ? null : Boolean.valueOf(word);
        }
      }
      int from = i;
      while (i < s.length() && "+-0123456789.eE".indexOf(s.charAt(i)) >= 0) i++;
      assertTrue(i > from, "a value expected at " + from + " in " + s);
      return Double.valueOf(s.substring(from, i));
    }

    private String string() {
      expect('"');
      StringBuilder b = new StringBuilder();
      while (true) {
        char c = s.charAt(i++);
        if (c == '"') return b.toString();
        assertTrue(c >= 0x20, "raw control character in " + s);
        if (c != '\\') {
          b.append(c);
          continue;
        }
        char e = s.charAt(i++);
        switch (e) {
          case 'n' -> b.append('\n');
          case 'r' -> b.append('\r');
          case 't' -> b.append('\t');
          case 'b' -> b.append('\b');
          case 'f' -> b.append('\f');
          case 'u' -> {
            b.append((char) Integer.parseInt(s.substring(i, i + 4), 16));
            i += 4;
          }
          default -> b.append(e);
        }
      }
    }
  }
}
