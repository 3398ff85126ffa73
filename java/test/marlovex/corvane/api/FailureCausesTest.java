package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.EOFException;
import java.io.IOException;
import java.io.OutputStream;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ProtocolException;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Every exception's cause and log line are those of the call that threw it: a table of the steps
 * that fail (the exception type, its java.net cause, the system's text for the error, the line),
 * and calls failing at once on many threads for causes that differ in every call.
 */
class FailureCausesTest {
  static final Duration LIMIT = Duration.ofSeconds(30);
  static final Pattern STAMPED = Pattern.compile("\\d{17}:.*\\(-?\\d+\\)");
  static final long WAIT_SECONDS = 60;

  // ------------------------------------------------------------- helpers --

  /** The log a library wrote in this entry's working directory, as lines. */
  static Set<String> logLines(String file) throws IOException {
    Path p = Path.of(System.getProperty("user.dir"), file);
    return Files.exists(p)
        ? new HashSet<>(Files.readAllLines(p, StandardCharsets.ISO_8859_1))
        : Set.of();
  }

  static byte[] lengthOnly(int length) {
    return ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(length).array();
  }

  /** A host name of 64 bytes in one label: longer than a label may be, so no resolver finds it. */
  static String impossibleName(int thread, int round) {
    String head = "zelk-" + thread + "-" + round + "-";
    return head + "x".repeat(ZelkClient.MAX_HOST_LENGTH - head.length());
  }

  /** A server connection with a plain socket as its client, which writes what the test says. */
  record Wired(ZelkServer server, ZelkConnection conn, Socket peer) implements AutoCloseable {
    static Wired open() throws Exception {
      ZelkServer s = ZelkServer.listen(TcpApiTest.freePort());
      Socket peer = new Socket();
      peer.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), s.port()));
      return new Wired(s, s.accept(), peer);
    }

    void write(byte[] b) throws IOException {
      OutputStream out = peer.getOutputStream();
      out.write(b);
      out.flush();
    }

    @Override
    public void close() throws IOException {
      conn.close();
      peer.close();
      server.close();
    }
  }

  // --------------------------------------------------------------- table --

  /** One failing step: what the peer does, and what the receive must throw. */
  record Row(String step, PeerAction peer, Class<? extends ZelkException> type,
      Class<? extends Throwable> cause, String message, String line) {}

  interface PeerAction {
    void run(Socket peer) throws IOException;
  }

  @Test
  void eachStepGivesItsExceptionCauseTextAndLine() throws Exception {
    String resetText = "Connection reset by peer";
    List<Row> rows = List.of(
        new Row("invalid length", p -> p.getOutputStream().write(lengthOnly(-5)),
            InvalidFrameException.class, ProtocolException.class, "invalid frame length",
            "cpmTcpFunc:tcpRecv() invalid recvlen(-5)"),
        new Row("peer closed before a frame", Socket::close, PeerClosedException.class,
            EOFException.class, "the peer closed the connection",
            "comTcpFunc:tcpRecv() failed to recv length("),
        new Row("peer closed inside a frame", p -> {
              p.getOutputStream().write(TcpApiTest.header(10, 1));
              p.getOutputStream().write(new byte[3]);
              p.close();
            }, PeerClosedException.class, EOFException.class, "the peer closed the connection",
            "comTcpFunc:tcpRecv() failed to recv data("),
        new Row("peer reset", p -> {
              p.setSoLinger(true, 0);
              p.close();
            }, PeerClosedException.class, SocketException.class, resetText,
            "comTcpFunc:tcpRecv() failed to recv length("));
    for (Row r : rows) {
      try (Wired w = Wired.open()) {
        r.peer().run(w.peer());
        ZelkException e = assertThrows(r.type(), w.conn()::receive, r.step());
        assertTrue(r.cause().isInstance(e.getCause()), r.step() + ": cause " + e.getCause());
        assertTrue(e.getMessage().contains(r.message()), r.step() + ": " + e.getMessage());
        String line = e.logLine().orElseThrow();
        assertTrue(STAMPED.matcher(line).matches(), line);
        assertTrue(line.substring(18).startsWith(r.line()), r.step() + ": " + line);
        assertTrue(logLines("svrError.log").contains(line), "written as kept: " + line);
      }
    }

    // A name that cannot exist: the resolver's own text for its code.
    String name = impossibleName(0, 0);
    HostNotFoundException h = assertThrows(HostNotFoundException.class,
        () -> ZelkClient.connect(name, 7, 0, LIMIT));
    assertTrue(h.getCause() instanceof UnknownHostException, String.valueOf(h.getCause()));
    assertTrue(h.getCause().getMessage().startsWith(name), h.getCause().getMessage());
    assertTrue(h.getMessage().contains("Name or service not known (error -2)"), h.getMessage());
    assertEquals("comTcpApi:getAddr() invalid host name(" + name + ")(-2)",
        h.logLine().orElseThrow().substring(18));
    assertTrue(logLines("cliError.log").contains(h.logLine().orElseThrow()));

    // A program that is not there: the system's text for ENOENT, the line as written.
    ProcessStartException p = assertThrows(ProcessStartException.class,
        () -> ZelkProcess.start("zelk-no-such-program-4711", Path.of(".")));
    assertTrue(p.getCause() instanceof IOException, String.valueOf(p.getCause()));
    assertTrue(p.getMessage().contains("No such file or directory (error 2)"), p.getMessage());
    assertEquals("(err)zelkExec:exExecute() CreateProcess() failed:2 ", p.logLine().orElseThrow());

    // Refused by the API before the library is asked: no cause, no line.
    HostNotFoundException refused = assertThrows(HostNotFoundException.class,
        () -> ZelkClient.connect("", 7, 0, LIMIT));
    assertTrue(refused.logLine().isEmpty());
    assertEquals(null, refused.getCause());
  }

  @Test
  void aFailedCallsCauseIsForgottenByTheNextCall() throws Exception {
    try (Wired w = Wired.open()) {
      w.write(lengthOnly(-1));
      assertThrows(InvalidFrameException.class, w.conn()::receive);
      // The rest of the stream is a good frame: it is received, then a clean end.
      w.write(TcpApiTest.header(1, 3));
      w.write(new byte[] {'k'});
      assertEquals(new Frame(new byte[] {'k'}, 3), w.conn().receive());
      w.peer().shutdownOutput();
      PeerClosedException e = assertThrows(PeerClosedException.class, w.conn()::receive);
      assertTrue(e.getCause() instanceof EOFException, String.valueOf(e.getCause()));
    }
  }

  // --------------------------------------------------------- concurrency --

  /** Threads that fail at once; each failure's cause and line are checked against its own call. */
  static final class Crowd {
    final ConcurrentLinkedQueue<String> wrong = new ConcurrentLinkedQueue<>();
    final List<Callable<Integer>> jobs = new ArrayList<>();
    final AtomicBoolean stop = new AtomicBoolean();

    /** Receives of invalid lengths, each a number of its own, on a connection of its own. */
    void invalidLengths(int thread, int rounds) {
      jobs.add(() -> {
        int n = 0;
        try (Wired w = Wired.open()) {
          for (int i = 0; i < rounds || (rounds < 0 && !stop.get()); i++) {
            int bad = -(thread * 100_000 + i + 1);
            w.write(lengthOnly(bad));
            ZelkException e = assertThrows(ZelkException.class, w.conn()::receive);
            String line = e.logLine().orElse("");
            if (!(e instanceof InvalidFrameException)
                || !(e.getCause() instanceof ProtocolException)
                || !STAMPED.matcher(line).matches()
                || !line.endsWith(":cpmTcpFunc:tcpRecv() invalid recvlen(" + bad + ")")) {
              wrong.add("length " + bad + ": " + e + " / " + line);
            }
            n++;
          }
        }
        return n;
      });
    }

    /** Names that cannot exist, each of its own. */
    void impossibleNames(int thread, int rounds) {
      jobs.add(() -> {
        int n = 0;
        for (int i = 0; i < rounds || (rounds < 0 && !stop.get()); i++) {
          String name = impossibleName(thread, i);
          ZelkException e = assertThrows(ZelkException.class,
              () -> ZelkClient.connect(name, 7, 0, LIMIT));
          String line = e.logLine().orElse("");
          if (!(e instanceof HostNotFoundException)
              || !(e.getCause() instanceof UnknownHostException)
              || !e.getCause().getMessage().startsWith(name)
              || !STAMPED.matcher(line).matches()
              || !line.contains(":comTcpApi:getAddr() invalid host name(" + name + ")(")) {
            wrong.add("name " + name + ": " + e + " / " + line);
          }
          n++;
        }
        return n;
      });
    }

    /** One connect to a port of its own that nobody listens on. */
    void refusedConnect() {
      jobs.add(() -> {
        int port = TcpApiTest.freePort();
        ZelkException e = assertThrows(ZelkException.class,
            () -> ZelkClient.connect("127.0.0.1", port, 0, LIMIT));
        String line = e.logLine().orElse("");
        if (!(e instanceof ConnectFailedException) || !(e.getCause() instanceof ConnectException)
            || !e.getMessage().contains("Connection refused")
            || !line.endsWith(":comTcpFunc:tcpConnect(127.0.0.1, " + port + ") failed(-1)")) {
          wrong.add("port " + port + ": " + e + " / " + line);
        }
        return 1;
      });
    }

    /** Runs every job at once; the failures they counted. */
    int run(List<Callable<Integer>> untilTheseEnd) throws Exception {
      ExecutorService pool = Executors.newFixedThreadPool(jobs.size() + untilTheseEnd.size());
      try {
        List<Future<Integer>> others = new ArrayList<>();
        for (Callable<Integer> j : jobs) others.add(pool.submit(j));
        List<Future<Integer>> leading = new ArrayList<>();
        for (Callable<Integer> j : untilTheseEnd) leading.add(pool.submit(j));
        int total = 0;
        for (Future<Integer> f : leading) total += f.get(WAIT_SECONDS, TimeUnit.SECONDS);
        stop.set(true);
        for (Future<Integer> f : others) total += f.get(WAIT_SECONDS, TimeUnit.SECONDS);
        return total;
      } finally {
        pool.shutdownNow();
      }
    }
  }

  @Test
  void manyThreadsFailingAtOnceEachGetTheirOwnCauseAndLine() throws Exception {
    Crowd crowd = new Crowd();
    for (int t = 0; t < 6; t++) crowd.invalidLengths(t, 400);
    for (int t = 0; t < 4; t++) crowd.impossibleNames(t, 60);
    int failures = crowd.run(List.of());
    assertEquals(6 * 400 + 4 * 60, failures);
    assertTrue(crowd.wrong.isEmpty(), crowd.wrong.size() + " wrong, e.g. " + crowd.wrong.peek());
  }

  @Test
  @Tag("causes-connect")
  void refusedConnectsAmongOtherFailuresEachGetTheirOwnCause() throws Exception {
    Crowd refused = new Crowd();
    for (int t = 0; t < 8; t++) refused.refusedConnect();
    Crowd crowd = new Crowd();
    for (int t = 0; t < 3; t++) crowd.invalidLengths(t, -1);
    for (int t = 0; t < 3; t++) crowd.impossibleNames(t, -1);
    int failures = crowd.run(refused.jobs);
    assertTrue(failures > 8, "failures: " + failures);
    assertTrue(crowd.wrong.isEmpty() && refused.wrong.isEmpty(),
        "wrong: " + crowd.wrong.peek() + " / " + refused.wrong.peek());
    assertFalse(refused.jobs.isEmpty());
  }
}
