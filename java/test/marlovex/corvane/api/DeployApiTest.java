package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What a deployed server and its clients need: a free port the server tells, listening on one
 * address, a client's own limits, and the log directory each library reads when it loads (in
 * JVMs of their own, since a JVM loads a library once).
 */
class DeployApiTest {
  static final ZelkClient.Options QUICK =
      ZelkClient.Options.DEFAULT.withTimeLimit(Duration.ofMillis(200)).withAttempts(1)
          .withPause(Duration.ZERO);

  @TempDir Path tmp;

  static int freePort() throws IOException {
    try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return s.getLocalPort();
    }
  }

  /** One echo of a frame through a server, with a client of 30 s. */
  static void echoes(ZelkServer server) throws Exception {
    CompletableFuture<Void> served = CompletableFuture.runAsync(() -> {
      try (ZelkConnection c = server.accept()) {
        c.send(c.receive().payload());
      } catch (ZelkException e) {
        throw new RuntimeException(e);
      }
    });
    try (ZelkClient client =
        ZelkClient.connect("127.0.0.1", server.port(), 3, Duration.ofSeconds(30))) {
      client.send("ping".getBytes(StandardCharsets.US_ASCII));
      assertArrayEquals("ping".getBytes(StandardCharsets.US_ASCII), client.receive().payload());
    }
    served.get(10, TimeUnit.SECONDS);
  }

  @Test
  void portZeroOrAGivenPortIsReportedAndServes() throws Exception {
    int fixed = freePort();
    for (int asked : new int[] {0, fixed}) {
      for (String address : new String[] {null, "", "127.0.0.1"}) {
        try (ZelkServer server = ZelkServer.listen(asked, address)) {
          if (asked == 0) {
            assertTrue(server.port() > 0, "a free port: " + server.port());
          } else {
            assertEquals(fixed, server.port());
          }
          echoes(server);
        }
      }
    }
    try (ZelkServer a = ZelkServer.listen(0); ZelkServer b = ZelkServer.listen(0)) {
      assertFalse(a.port() == b.port(), "two free ports");
    }
  }

  /** A burst of clients waits in the listener's queue while nothing accepts (jnSvInit's holds 20). */
  @Test
  void aBurstOfClientsWaitsInTheQueueUnaccepted() throws Exception {
    final int burst = 100; // below the smallest SOMAXCONN of current systems (128)
    try (ZelkServer server = ZelkServer.listen(0, "127.0.0.1");
        Selector selector = Selector.open()) {
      List<SocketChannel> clients = new ArrayList<>();
      try {
        for (int i = 0; i < burst; i++) {
          SocketChannel c = SocketChannel.open();
          clients.add(c);
          c.configureBlocking(false);
          if (!c.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), server.port()))) {
            c.register(selector, SelectionKey.OP_CONNECT);
          }
        }
        // A dropped connect is tried again by the client's system only a second or more later;
        // one in the queue completes at once.
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(800);
        while (!selector.keys().isEmpty() && System.nanoTime() < end) {
          selector.select(100);
          for (SelectionKey k : selector.selectedKeys()) {
            if (((SocketChannel) k.channel()).finishConnect()) k.cancel();
          }
          selector.selectedKeys().clear();
          selector.selectNow();
        }
        long connected = clients.stream().filter(SocketChannel::isConnected)
            .count();
        assertEquals(burst, connected, "clients connected without an accept");
      } finally {
        for (SocketChannel c : clients) c.close();
      }
    }
  }

  @Test
  void boundToLoopbackItRefusesAnotherLocalAddress() throws Exception {
    try (ZelkServer server = ZelkServer.listen(0, "127.0.0.1")) {
      try (Socket other = new Socket()) {
        assertThrows(ConnectException.class, () -> other.connect(
            new InetSocketAddress(InetAddress.getByName("127.0.0.2"), server.port()), 5000));
      }
      echoes(server);
    }
    try (ZelkServer every = ZelkServer.listen(0);
        Socket other = new Socket()) {
      other.connect(new InetSocketAddress(InetAddress.getByName("127.0.0.2"), every.port()), 5000);
    }
  }

  @Test
  void textThatIsNoAddressIsAListenExceptionWithTheLine() {
    for (String text : List.of("localhost", "127.0.0.256", "127.0.0", "::1", "127.0.0.1 ",
        "0177.0.0.1", "\u0661.2.3.4")) {
      ListenException e = assertThrows(ListenException.class, () -> ZelkServer.listen(0, text));
      assertTrue(e.getMessage().contains("not a numeric IPv4 address"), e.getMessage());
      assertTrue(e.logLine().orElse("").contains("comTcpSvr:jnSvInitAt() invalid bind address("),
          e.toString());
    }
    assertThrows(IllegalArgumentException.class, () -> ZelkServer.listen(70000, "127.0.0.1"));
  }

  @Test
  void aLimitOf200MsEndsAReceiveFromASilentServer() throws Exception {
    try (ServerSocket silent = new ServerSocket(0, 5, InetAddress.getLoopbackAddress());
        ZelkClient client = ZelkClient.connect("127.0.0.1", silent.getLocalPort(), 0, QUICK)) {
      TimeLimitException e = assertThrows(TimeLimitException.class, client::receive);
      assertTrue(e.logLine().orElse("").contains("time-out process"), e.toString());
    }
  }

  @Test
  void oneAttemptAgainstAClosedPortIsOneAttempt() throws Exception {
    int closed = freePort();
    Path log = Path.of("cliError.log");
    long before = retries(log);
    ConnectFailedException e = assertThrows(ConnectFailedException.class,
        () -> ZelkClient.connect("127.0.0.1", closed, 0, QUICK));
    assertTrue(e.getCause() instanceof ConnectException, String.valueOf(e.getCause()));
    assertEquals(before + 1, retries(log), "one attempt");
  }

  static long retries(Path log) throws IOException {
    if (!Files.exists(log)) return 0;
    return Files.readAllLines(log, StandardCharsets.ISO_8859_1).stream()
        .filter(l -> l.contains(") retry(")).count();
  }

  @Test
  void optionsTakeAnyLimitButRefuseWhatIsOutOfRange() {
    assertEquals(Duration.ofMillis(200), QUICK.timeLimit());
    assertEquals(1, QUICK.attempts());
    assertEquals(Duration.ZERO, QUICK.pause());
    assertEquals(Duration.ofSeconds(30), ZelkClient.Options.DEFAULT.timeLimit());
    assertEquals(7, ZelkClient.Options.DEFAULT.attempts());
    assertEquals(Duration.ofSeconds(1), ZelkClient.Options.DEFAULT.pause());
    // Whole milliseconds, rounded up: a nanosecond is a millisecond.
    assertEquals(Duration.ofMillis(1),
        QUICK.withTimeLimit(Duration.ofNanos(1)).timeLimit());
    assertEquals(Duration.ofMillis(2), QUICK.withPause(Duration.ofNanos(1_000_001)).pause());
    List<Runnable> refused = new ArrayList<>(List.of(
        () -> QUICK.withTimeLimit(Duration.ZERO),
        () -> QUICK.withTimeLimit(Duration.ofMillis(-1)),
        () -> QUICK.withTimeLimit(Duration.ofMillis(Integer.MAX_VALUE + 1L)),
        () -> QUICK.withTimeLimit(Duration.ofSeconds(Long.MAX_VALUE)),
        () -> QUICK.withAttempts(0),
        () -> QUICK.withAttempts(-1),
        () -> QUICK.withPause(Duration.ofNanos(-1)),
        () -> QUICK.withPause(Duration.ofDays(30))));
    for (Runnable r : refused) assertThrows(IllegalArgumentException.class, r::run);
    assertEquals(Duration.ofMillis(Integer.MAX_VALUE),
        QUICK.withTimeLimit(Duration.ofMillis(Integer.MAX_VALUE)).timeLimit());
  }

  // ------------------------------------------------- the log directory, per JVM --

  /**
   * The command that runs main, a class of these tests, in a JVM of its own with -Xcheck:jni,
   * this build's libraries and zelk.jar, and -Dzelk.log.dir=property unless property is null.
   */
  static List<String> probeCommand(Class<?> main, String property) throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    if (property != null) cmd.add("-Dzelk.log.dir=" + property);
    cmd.add("-cp");
    Path classes = Path.of(main.getProtectionDomain().getCodeSource().getLocation().toURI());
    cmd.add(Path.of(System.getProperty("zelk.jar")).toAbsolutePath() + java.io.File.pathSeparator
        + classes);
    cmd.add(main.getName());
    return cmd;
  }

  /** Runs LogDirProbe in a JVM of its own in directory cwd; its one line of output. */
  String probe(Path cwd, String property, String variable) throws Exception {
    List<String> cmd = probeCommand(LogDirProbe.class, property);
    ProcessBuilder pb = new ProcessBuilder(cmd).directory(cwd.toFile()).redirectErrorStream(true);
    Map<String, String> env = pb.environment();
    env.remove("ZELK_LOG_DIR");
    if (variable != null) env.put("ZELK_LOG_DIR", variable);
    Process p = pb.start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe JVM did not end");
    assertEquals(0, p.exitValue(), out);
    assertFalse(out.contains("WARNING in native method"), out);
    return out.strip();
  }

  @Test
  void eachLibraryLogsWhereThePropertyOrElseTheVariableSays() throws Exception {
    Path cwd = Files.createDirectories(tmp.resolve("cwd"));
    Path byProperty = Files.createDirectories(tmp.resolve("by property"));
    Path byVariable = Files.createDirectories(tmp.resolve("by-variable"));
    record Case(String property, String variable, Path expected) {}
    List<Case> cases = List.of(
        new Case(byProperty.toString(), null, byProperty),
        new Case(null, byVariable.toString(), byVariable),
        new Case(byProperty.toString(), byVariable.toString(), byProperty),
        new Case("", byVariable.toString(), byVariable), // empty counts as not set
        new Case(null, null, cwd));
    for (Case c : cases) {
      for (Path d : List.of(cwd, byProperty, byVariable)) {
        for (String f : List.of("svrError.log", "cliError.log", "runhost.log")) {
          Files.deleteIfExists(d.resolve(f));
        }
      }
      String out = probe(cwd, c.property(), c.variable());
      String[] lines = out.split("\n");
      assertEquals(3, lines.length, out);
      // The line each library's failure kept is the line in that library's log, there.
      String[] files = {"svrError.log", "cliError.log", "runhost.log"};
      for (int i = 0; i < 3; i++) {
        Path log = c.expected().resolve(files[i]);
        assertTrue(Files.exists(log), c + ": no " + log + "; probe said " + out);
        assertTrue(Files.readString(log, StandardCharsets.ISO_8859_1).contains(lines[i].strip()),
            c + ": " + lines[i]);
        for (Path other : List.of(cwd, byProperty, byVariable)) {
          if (!other.equals(c.expected())) {
            assertFalse(Files.exists(other.resolve(files[i])), c + ": also in " + other);
          }
        }
      }
    }
  }
}
