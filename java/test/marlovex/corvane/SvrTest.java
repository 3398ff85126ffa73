package marlovex.corvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import marlovex.corvane.Wire.Frame;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The server exports in a real JVM, against a peer that speaks the frame format over a plain
 * java.net.Socket. Tagged tests run in a JVM of their own: "bind-retries" waits out the bind
 * attempts, "no-record-released" needs state that no earlier test may have touched.
 */
class SvrTest {
  private static final Path LOG = Path.of("svrError.log");
  private static final Pattern LINE = Pattern.compile("^(\\d{17}):(.*)\\((-?\\d+)\\)$");
  private static final Duration LIMIT = Duration.ofSeconds(20);

  // ------------------------------------------------------------------ the peer --

  /** The client side of one connection, speaking frames over a plain socket. */
  static final class Peer implements AutoCloseable {
    final Socket socket;
    final DataInputStream in;
    final OutputStream out;

    Peer(int port) throws IOException {
      socket = new Socket(InetAddress.getLoopbackAddress(), port);
      socket.setTcpNoDelay(true);
      socket.setSoTimeout(15_000); // a missing answer fails the test instead of hanging it
      in = new DataInputStream(socket.getInputStream());
      out = socket.getOutputStream();
    }

    static byte[] header(int length, int comp, int r5, int r6, int r7) {
      return Wire.header(length, comp, r5, r6, r7);
    }

    static byte[] frame(int comp, byte[] payload, int r5, int r6, int r7) {
      byte[] h = header(payload.length, comp, r5, r6, r7);
      byte[] f = new byte[8 + payload.length];
      System.arraycopy(h, 0, f, 0, 8);
      System.arraycopy(payload, 0, f, 8, payload.length);
      return f;
    }

    void send(int comp, byte[] payload) throws IOException {
      out.write(frame(comp, payload, 0, 0, 0));
      out.flush();
    }

    void sendRaw(byte[] bytes) throws IOException {
      out.write(bytes);
      out.flush();
    }

    Frame read() throws IOException {
      return Wire.readFrame(in);
    }

    @Override
    public void close() throws IOException {
      socket.close();
    }
  }

  // --------------------------------------------------------------- the server --

  private final List<Integer> connections = new ArrayList<>();
  private final List<Peer> peers = new ArrayList<>();
  private int listener;
  private int port;
  private int logMark;

  @BeforeEach
  void listen() throws IOException {
    logMark = logLines().size();
    port = freePort();
    listener = zelkTcpSvr.jnSvInit(port);
    assertNotEquals(0, listener, "jnSvInit(" + port + ")");
  }

  @AfterEach
  void stop() throws IOException {
    for (int c : connections) zelkTcpSvr.jnSvClose(c);
    for (Peer p : peers) p.close();
    if (listener != 0)
      assertEquals(0, zelkTcpSvr.jnSvTerm(listener));
    for (String l : logLines()) assertTrue(LINE.matcher(l).matches(), "log line format: " + l);
  }

  /** A peer connected to the listener and the server's handle for that connection. */
  private record Conn(int handle, Peer peer) {}

  private Conn connect() throws IOException {
    Peer p = new Peer(port);
    peers.add(p);
    // The connection waits in the backlog, so the accept returns at once.
    int h = assertTimeoutPreemptively(LIMIT, () -> zelkTcpSvr.jnSvAccept(listener));
    assertNotEquals(0, h);
    connections.add(h);
    return new Conn(h, p);
  }

  private void close(Conn c) {
    assertEquals(0, zelkTcpSvr.jnSvClose(c.handle()));
    connections.remove(Integer.valueOf(c.handle()));
  }

  private static int freePort() throws IOException {
    return Wire.freePort();
  }

  private static byte[] pattern(int n, int seed) {
    byte[] b = new byte[n];
    for (int i = 0; i < n; i++) b[i] = (byte) (i * 31 + seed + (i >> 8));
    return b;
  }

  private static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  private static byte[] recvAfterSelect(int h) {
    return assertTimeoutPreemptively(LIMIT, () -> {
      assertEquals(0, zelkTcpSvr.jnSvSelect(h));
      return zelkTcpSvr.jnSvRecv(h);
    });
  }

  // ------------------------------------------------------------------ the log --

  private static List<String> logLines() throws IOException {
    return Files.exists(LOG) ? Files.readAllLines(LOG, StandardCharsets.ISO_8859_1) : List.of();
  }

  /** Log lines written since this test began, as "message(number)". */
  private List<String> newLines() throws IOException {
    List<String> all = logLines();
    List<String> out = new ArrayList<>();
    for (String l : all.subList(Math.min(logMark, all.size()), all.size())) {
      Matcher m = LINE.matcher(l);
      assertTrue(m.matches(), "log line format: " + l);
      out.add(m.group(2) + "(" + m.group(3) + ")");
    }
    return out;
  }

  private long count(List<String> lines, String messagePrefix) {
    return lines.stream().filter(l -> l.startsWith(messagePrefix)).count();
  }

  private void assertNoNewLines() throws IOException {
    assertEquals(List.of(), newLines());
  }

  // -------------------------------------------------------------------- tests --

  @Test
  void roundTripEchoesTheLastComp() throws IOException {
    Conn c = connect();
    assertEquals(0, zelkTcpSvr.jnSvGetComp(c.handle()), "comp before the first frame");

    // Before any frame is received an answer carries comp 0 and zero reserved bytes.
    assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), ascii("first"), 5));
    Frame f = c.peer().read();
    assertEquals(5, f.length());
    assertEquals(0, f.comp());
    assertArrayEquals(new byte[3], f.reserved());

    // Byte on the wire -> value jnSvGetComp reports (sign-extended).
    int[][] comps = {{0x80, -128}, {0xFF, -1}, {0x7F, 127}, {0x01, 1}, {0x00, 0}};
    int round = 0;
    for (int[] comp : comps) {
      byte[] question = pattern(100 + round, round);
      c.peer().sendRaw(Peer.frame(comp[0], question, 1, 2, 3));
      assertArrayEquals(question, recvAfterSelect(c.handle()));
      assertEquals(comp[1], zelkTcpSvr.jnSvGetComp(c.handle()), "comp byte " + comp[0]);

      byte[] answer = pattern(7 + round, 99 - round);
      // Only the first length bytes of a longer array go out.
      byte[] longer = new byte[answer.length + 10];
      System.arraycopy(answer, 0, longer, 0, answer.length);
      assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), longer, answer.length));
      f = c.peer().read();
      assertEquals(answer.length, f.length());
      assertEquals(comp[0], f.comp(), "answer carries the received comp");
      assertArrayEquals(new byte[] {1, 2, 3}, f.reserved(), "reserved bytes as last received");
      assertArrayEquals(answer, f.payload());
      round++;
    }

    // Close: half-close and graceful close, so the peer reads an orderly end of stream.
    close(c);
    assertEquals(-1, c.peer().in.read());
    assertNoNewLines();
  }

  @Test
  void twoFramesInOneWriteComeOutOneByOne() throws IOException {
    Conn c = connect();
    byte[] a = Peer.frame(3, ascii("alpha"), 0, 0, 0);
    byte[] b = Peer.frame(4, ascii("be"), 0, 0, 0);
    byte[] both = new byte[a.length + b.length];
    System.arraycopy(a, 0, both, 0, a.length);
    System.arraycopy(b, 0, both, a.length, b.length);
    c.peer().sendRaw(both);
    assertArrayEquals(ascii("alpha"), recvAfterSelect(c.handle()));
    assertEquals(3, zelkTcpSvr.jnSvGetComp(c.handle()));
    assertArrayEquals(ascii("be"), recvAfterSelect(c.handle()));
    assertEquals(4, zelkTcpSvr.jnSvGetComp(c.handle()));
    assertNoNewLines();
  }

  @Test
  void frameInManySmallWritesAfterSelectIsReceivedWhole() throws Exception {
    Conn c = connect();
    // Twice on one connection: the second wait follows a completed one.
    for (int round = 0; round < 2; round++) {
      byte[] payload = pattern(3000, round);
      byte[] wire = Peer.frame(0x42, payload, 0, 0, 0);
      Thread writer = new Thread(() -> {
        try {
          // A few header bytes first: the wait ends, the rest trickles in.
          c.peer().sendRaw(Arrays.copyOfRange(wire, 0, 3));
          Thread.sleep(100);
          for (int i = 3; i < wire.length; i += 97) {
            c.peer().sendRaw(Arrays.copyOfRange(wire, i, Math.min(i + 97, wire.length)));
            Thread.sleep(2);
          }
        } catch (IOException | InterruptedException e) {
          throw new RuntimeException(e);
        }
      });
      writer.setDaemon(true);
      writer.start();
      assertArrayEquals(payload, recvAfterSelect(c.handle()), "round " + round);
      writer.join(LIMIT.toMillis());
      // The connection still answers whole frames in blocking mode.
      byte[] answer = pattern(65536, round);
      AtomicInteger sent = new AtomicInteger(1);
      Thread sender =
          new Thread(() -> sent.set(zelkTcpSvr.jnSvSend(c.handle(), answer, answer.length)));
      sender.setDaemon(true);
      sender.start();
      // Read late, so the server's send may have to wait for room.
      Thread.sleep(200);
      Frame f = c.peer().read();
      sender.join(LIMIT.toMillis());
      assertEquals(0, sent.get());
      assertArrayEquals(answer, f.payload());
    }
    assertNoNewLines();
  }

  @Test
  void messageLengthLimits() throws IOException {
    Conn c = connect();
    // The receive limit: 65544 bytes arrive whole.
    byte[] big = pattern(65544, 7);
    c.peer().send(9, big);
    byte[] got = recvAfterSelect(c.handle());
    assertEquals(65544, got.length);
    assertArrayEquals(big, got);

    byte[] msg = pattern(70000, 3);
    // Refused lengths: nothing goes out, nothing is logged.
    for (int len : new int[] {65537, 65544, 70000, -1, Integer.MIN_VALUE}) {
      assertEquals(-2, zelkTcpSvr.jnSvSend(c.handle(), msg, len), "length " + len);
    }
    // The send limit: 65536 goes out whole.
    assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), msg, 65536));
    Frame f = c.peer().read();
    assertEquals(65536, f.length());
    assertEquals(9, f.comp());
    assertArrayEquals(Arrays.copyOf(msg, 65536), f.payload());

    // Length 0: a frame of the header alone.
    assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), msg, 0));
    f = c.peer().read();
    assertEquals(0, f.length());
    assertEquals(9, f.comp());

    // Nothing of the refused sends is on the wire: the next bytes are this frame.
    assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), ascii("end"), 3));
    f = c.peer().read();
    assertArrayEquals(ascii("end"), f.payload());
    assertNoNewLines();
  }

  @Test
  void nullOrShortArraySendsNothing() throws IOException {
    Conn c = connect();
    assertEquals(-1, zelkTcpSvr.jnSvSend(c.handle(), null, 5));
    assertEquals(-1, zelkTcpSvr.jnSvSend(c.handle(), null, 0));
    // The copy's exception reaches Java when the method returns.
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> zelkTcpSvr.jnSvSend(c.handle(), new byte[3], 4));
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> zelkTcpSvr.jnSvSend(c.handle(), new byte[0], 1));
    // Nothing went out: the next frame on the wire is this one.
    assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), ascii("ok"), 2));
    assertArrayEquals(ascii("ok"), c.peer().read().payload());
    assertNoNewLines();
  }

  @ParameterizedTest(name = "length {0}")
  @ValueSource(ints = {0, -1, 65545, Integer.MIN_VALUE})
  void invalidLengthFromPeerIsRefused(int length) throws IOException {
    Conn c = connect();
    c.peer().send(5, ascii("valid"));
    assertArrayEquals(ascii("valid"), recvAfterSelect(c.handle()));

    c.peer().sendRaw(Peer.header(length, 9, 0, 0, 0));
    c.peer().sendRaw(new byte[16]);
    assertNull(recvAfterSelect(c.handle()));
    assertEquals(5, zelkTcpSvr.jnSvGetComp(c.handle()), "comp of the last good frame");
    assertEquals(List.of("cpmTcpFunc:tcpRecv() invalid recvlen(" + length + ")"), newLines());
  }

  @Test
  void peerThatClosesEndsTheWaitAndFailsTheReceive() throws IOException {
    // Closed before sending anything: the wait ends, the receive fails on the length.
    Conn quiet = connect();
    quiet.peer().close();
    assertNull(recvAfterSelect(quiet.handle()));
    // Closed in the middle of the payload.
    Conn cut = connect();
    cut.peer().sendRaw(Peer.header(100, 1, 0, 0, 0));
    cut.peer().sendRaw(new byte[40]);
    cut.peer().close();
    assertNull(recvAfterSelect(cut.handle()));
    assertEquals(0, zelkTcpSvr.jnSvGetComp(cut.handle()));

    List<String> lines = newLines();
    assertEquals(2, lines.size(), lines.toString());
    assertEquals(1, count(lines, "comTcpFunc:tcpRecv() failed to recv length("));
    assertEquals(1, count(lines, "comTcpFunc:tcpRecv() failed to recv data("));
  }

  @ParameterizedTest(name = "port {0} + free port")
  @ValueSource(ints = {65536, -65536, 0x7FFF0000})
  void portBeyond16BitsBindsItsLow16Bits(int offset) throws IOException {
    int p = freePort();
    int wide = p + offset;
    int l = zelkTcpSvr.jnSvInit(wide);
    assertNotEquals(0, l, "jnSvInit(" + wide + ")");
    try (Peer peer = new Peer(p)) {
      int h = assertTimeoutPreemptively(LIMIT, () -> zelkTcpSvr.jnSvAccept(l));
      assertNotEquals(0, h);
      peer.send(1, ascii("hi"));
      assertArrayEquals(ascii("hi"), recvAfterSelect(h));
      assertEquals(0, zelkTcpSvr.jnSvClose(h));
    } finally {
      assertEquals(0, zelkTcpSvr.jnSvTerm(l));
    }
    assertNoNewLines();
  }

  @Test
  void unknownHandlesAreRefusedByEveryExport() throws Exception {
    Conn live = connect();
    // A stale connection handle: closed, its slot then reused by a new connection.
    Conn closed = connect();
    close(closed);
    Conn reused = connect();
    // A stale listener handle.
    int oldListener = zelkTcpSvr.jnSvInit(freePort());
    assertNotEquals(0, oldListener);
    assertEquals(0, zelkTcpSvr.jnSvTerm(oldListener));

    List<Integer> bad = new ArrayList<>();
    bad.add(0);
    bad.add(closed.handle());
    bad.add(oldListener);
    bad.add(-1);
    bad.add(Integer.MIN_VALUE);
    bad.add(Integer.MAX_VALUE);
    bad.add(live.handle() ^ 0x40000000); // right slot, wrong generation
    bad.add(live.handle() + 1000);
    bad.add(12345);
    byte[] msg = ascii("x");
    for (int h : bad) {
      String what = "handle " + h;
      // None of these may block or touch a live record.
      assertTimeoutPreemptively(LIMIT, () -> {
        assertEquals(0, zelkTcpSvr.jnSvAccept(h), what);
        assertEquals(-1, zelkTcpSvr.jnSvSelect(h), what);
        assertNull(zelkTcpSvr.jnSvRecv(h), what);
        assertEquals(0, zelkTcpSvr.jnSvGetComp(h), what);
        assertEquals(-1, zelkTcpSvr.jnSvSend(h, msg, 1), what);
        assertEquals(-1, zelkTcpSvr.jnSvSend(h, msg, 70000), what + ": handle before length");
        assertEquals(0, zelkTcpSvr.jnSvClose(h), what);
        assertEquals(0, zelkTcpSvr.jnSvTerm(h), what);
      });
    }
    // Each kind of handle goes only to its own exports.
    int conn = live.handle();
    assertTimeoutPreemptively(LIMIT, () -> {
      assertNull(zelkTcpSvr.jnSvRecv(listener));
      assertEquals(-1, zelkTcpSvr.jnSvSend(listener, msg, 1));
      assertEquals(-1, zelkTcpSvr.jnSvSelect(listener));
      assertEquals(0, zelkTcpSvr.jnSvGetComp(listener));
      assertEquals(0, zelkTcpSvr.jnSvClose(listener));
      assertEquals(0, zelkTcpSvr.jnSvAccept(conn));
      assertEquals(0, zelkTcpSvr.jnSvTerm(conn));
    });
    assertNoNewLines();

    // Everything live still works: both connections and the listener.
    for (Conn c : List.of(live, reused)) {
      c.peer().send(2, ascii("still"));
      assertArrayEquals(ascii("still"), recvAfterSelect(c.handle()));
      assertEquals(0, zelkTcpSvr.jnSvSend(c.handle(), ascii("here"), 4));
      assertArrayEquals(ascii("here"), c.peer().read().payload());
    }
    Conn another = connect();
    another.peer().send(1, ascii("z"));
    assertArrayEquals(ascii("z"), recvAfterSelect(another.handle()));
    assertNoNewLines();
  }

  /** Closing a connection another thread waits on: not allowed of callers, but made safe. */
  @Test
  void closeWakesAThreadWaitingOnTheConnection() throws Exception {
    Conn c = connect();
    AtomicInteger result = new AtomicInteger(1);
    Thread waiter = new Thread(() -> result.set(zelkTcpSvr.jnSvSelect(c.handle())));
    waiter.setDaemon(true);
    waiter.start();
    Thread.sleep(300);
    close(c);
    waiter.join(LIMIT.toMillis());
    assertTrue(!waiter.isAlive(), "jnSvSelect still waiting after jnSvClose");
    // The wait ended; the handle is gone afterwards.
    assertNull(zelkTcpSvr.jnSvRecv(c.handle()));
    assertEquals(-1, c.peer().in.read());
    assertEquals(-1, result.get(), "a wait ended by the close is a failure");
    // The woken wait reports its end as a failure, and the half-close may
    // find the socket already taken away by the wake-up.
    for (String l : newLines()) {
      assertTrue(
          l.startsWith("comTcpApi:closeSvTcp() shutdown() failed(")
              || l.startsWith("comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed("),
          l);
    }
  }

  // ----------------------------------------------------- in a JVM of their own --

  /** Runs first in its JVM: no record has been released before, so the flag is still clear. */
  @Test
  @Tag("no-record-released")
  void terminateEndsAPendingAccept() throws Exception {
    AtomicInteger accepted = new AtomicInteger(-99);
    Thread acceptor = new Thread(() -> accepted.set(zelkTcpSvr.jnSvAccept(listener)));
    acceptor.setDaemon(true);
    acceptor.start();
    Thread.sleep(500); // let it block in the accept
    assertEquals(0, zelkTcpSvr.jnSvTerm(listener));
    int l = listener;
    listener = 0;
    acceptor.join(LIMIT.toMillis());
    assertTrue(!acceptor.isAlive(), "jnSvAccept still waiting after jnSvTerm");
    int h = accepted.get();
    assertNotEquals(0, h, "a failed accept still returns a connection handle");
    assertNoNewLines();

    // The handle of a failed accept: every operation fails at once, close frees it.
    byte[] msg = ascii("x");
    assertTimeoutPreemptively(LIMIT, () -> {
      assertEquals(-1, zelkTcpSvr.jnSvSelect(h));
      assertNull(zelkTcpSvr.jnSvRecv(h));
      assertEquals(-1, zelkTcpSvr.jnSvSend(h, msg, 1));
      assertEquals(0, zelkTcpSvr.jnSvGetComp(h));
      assertEquals(0, zelkTcpSvr.jnSvClose(h));
    });
    List<String> lines = newLines();
    assertEquals(0, count(lines, "comTcpApi:acceptTcp() accept() failed"), lines.toString());
    assertEquals(
        1, count(lines, "comTcpFunc:tcpSelect() WSAEventSelect() failed("), lines.toString());
    assertEquals(1, count(lines, "comTcpFunc:tcpRecv() failed to recv length("), lines.toString());
    assertEquals(1, count(lines, "comTcpFunc:tcpSend() failed("), lines.toString());
    assertEquals(1, count(lines, "comTcpApi:closeSvTcp() shutdown() failed("), lines.toString());
    assertEquals(4, lines.size(), lines.toString());
    assertNull(zelkTcpSvr.jnSvRecv(h), "closed handle");
    assertEquals(0, zelkTcpSvr.jnSvAccept(l), "terminated listener");

    // The listening socket is gone: the port can be listened on again at once.
    int again = zelkTcpSvr.jnSvInit(port);
    assertNotEquals(0, again);
    assertEquals(0, zelkTcpSvr.jnSvTerm(again));
  }

  @Test
  @Tag("bind-retries")
  void heldPortFailsAfterThreeBindAttempts() throws Exception {
    try (ServerSocket holder = new ServerSocket(0)) {
      int held = holder.getLocalPort();
      int wide = held + 65536;
      long t0 = System.nanoTime();
      assertEquals(0, zelkTcpSvr.jnSvInit(wide));
      long ms = (System.nanoTime() - t0) / 1_000_000;
      // Three attempts with a 2 s pause after each (not a speed bound: the retries happened).
      assertTrue(ms >= 5000, "returned after " + ms + " ms");
      List<String> lines = newLines();
      assertEquals(1, lines.size(), lines.toString());
      assertTrue(lines.get(0).matches(
                     Pattern.quote("comTcpApi:initSvTcp() bind() failed,portno(" + wide + ")")
                     + "\\(\\d+\\)"),
          lines.get(0));
      // The failed init left the socket library started once more; jnSvTerm(0) ends it.
      assertEquals(0, zelkTcpSvr.jnSvTerm(0));
      holder.close();
      // No socket of the failed attempt lingers on the port.
      int l = zelkTcpSvr.jnSvInit(wide);
      assertNotEquals(0, l);
      assertEquals(0, zelkTcpSvr.jnSvTerm(l));
    }
  }
}
