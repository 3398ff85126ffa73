package marlovex.corvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import marlovex.corvane.Wire.Frame;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The client exports in a real JVM: against the server library for the whole road of a request
 * and the time limit, and against a plain java.net peer where the exact bytes on the wire matter.
 */
class CliTest {
  private static final Path LOG = Path.of("cliError.log");
  private static final Pattern LINE = Pattern.compile("^\\d{17}:.*\\(-?\\d+\\)$");
  private static final byte[] LOOPBACK = ascii("127.0.0.1");

  private final List<Integer> handles = new ArrayList<>();
  private final List<AutoCloseable> closers = new ArrayList<>();

  @BeforeEach
  void freshLog() throws IOException {
    Files.deleteIfExists(LOG);
  }

  @AfterEach
  void end() throws Exception {
    for (int h : handles) zelkTcpCli.jnClTerm(h);
    for (AutoCloseable c : closers) c.close();
  }

  // ------------------------------------------------------------------ helpers --

  static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  /** The log's messages without their time stamps; every line has the log's shape. */
  static List<String> log() throws IOException {
    if (!Files.exists(LOG)) return List.of();
    List<String> out = new ArrayList<>();
    for (String line : Files.readAllLines(LOG, StandardCharsets.ISO_8859_1)) {
      assertTrue(LINE.matcher(line).matches(), line);
      out.add(line.substring(18));
    }
    return out;
  }

  static long count(List<String> lines, String prefix) {
    return lines.stream().filter(l -> l.startsWith(prefix)).count();
  }

  static int indexOf(List<String> lines, String prefix) {
    for (int i = 0; i < lines.size(); i++) if (lines.get(i).startsWith(prefix)) return i;
    return -1;
  }

  int client(int comp) {
    int h = zelkTcpCli.jnClInit(comp);
    assertNotEquals(0, h);
    handles.add(h);
    return h;
  }

  /** A client record connected to port. */
  int connected(int comp, int port) {
    int h = client(comp);
    assertEquals(0, zelkTcpCli.jnClGetAddr(h, LOOPBACK));
    assertEquals(0, zelkTcpCli.jnClConnect(h, port, 30));
    return h;
  }

  static int freePort() throws IOException {
    return Wire.freePort();
  }

  static byte[] frame(int length, int comp, int r5, int r6, int r7, byte[] payload) {
    return ByteBuffer.allocate(8 + payload.length)
        .put(Wire.header(length, comp, r5, r6, r7))
        .put(payload)
        .array();
  }

  /** A plain loopback listener and the one connection it accepts: exact bytes both ways. */
  final class RawPeer implements AutoCloseable {
    final ServerSocket server = new ServerSocket(0, 10, InetAddress.getLoopbackAddress());
    Socket socket;
    DataInputStream in;
    OutputStream out;

    RawPeer() throws IOException {
      closers.add(this);
    }

    int port() {
      return server.getLocalPort();
    }

    RawPeer accept() throws IOException {
      server.setSoTimeout(15_000);
      socket = server.accept();
      socket.setSoTimeout(15_000); // a missing frame fails the test instead of hanging it
      in = new DataInputStream(socket.getInputStream());
      out = socket.getOutputStream();
      return this;
    }

    Frame read() throws IOException {
      return Wire.readFrame(in);
    }

    void write(byte[] bytes) throws IOException {
      out.write(bytes);
      out.flush();
    }

    @Override
    public void close() throws IOException {
      if (socket != null) socket.close();
      server.close();
    }
  }

  // -------------------------------------------------------- the road of a request --

  @Test
  void oneRequestTravelsTheWholeRoadThroughTheServerLibrary() throws Exception {
    int port = freePort();
    CountDownLatch listening = new CountDownLatch(1);
    CompletableFuture<List<Object>> server =
        CompletableFuture.supplyAsync(
            () -> {
              int l = zelkTcpSvr.jnSvInit(port);
              listening.countDown();
              int c = zelkTcpSvr.jnSvAccept(l);
              int selected = zelkTcpSvr.jnSvSelect(c);
              byte[] request = zelkTcpSvr.jnSvRecv(c);
              int comp = zelkTcpSvr.jnSvGetComp(c);
              byte[] answer = ascii("answer:" + new String(request, StandardCharsets.US_ASCII));
              int sent = zelkTcpSvr.jnSvSend(c, answer, answer.length);
              int closed = zelkTcpSvr.jnSvClose(c);
              int ended = zelkTcpSvr.jnSvTerm(l);
              return List.of(l != 0, c != 0, selected, request, comp, sent, closed, ended);
            });
    assertTrue(listening.await(20, TimeUnit.SECONDS));

    int h = zelkTcpCli.jnClInit(300);
    assertNotEquals(0, h);
    assertEquals(0, zelkTcpCli.jnClGetAddr(h, LOOPBACK));
    assertEquals(0, zelkTcpCli.jnClConnect(h, port, 30));
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("hello"), 5));
    byte[] answer = zelkTcpCli.jnClRecv(h);
    assertArrayEquals(ascii("answer:hello"), answer);
    assertEquals(44, zelkTcpCli.jnClGetComp(h), "the answer carries the comp the server received");
    assertEquals(0, zelkTcpCli.jnClClose(h));
    assertEquals(0, zelkTcpCli.jnClTerm(h));

    List<Object> s = server.get(20, TimeUnit.SECONDS);
    assertEquals(true, s.get(0), "listener");
    assertEquals(true, s.get(1), "connection");
    assertEquals(0, s.get(2), "select");
    assertArrayEquals(ascii("hello"), (byte[]) s.get(3));
    assertEquals(44, s.get(4), "300 goes out as its low byte");
    assertEquals(0, s.get(5), "answer sent");
    assertEquals(0, s.get(6));
    assertEquals(0, s.get(7));
    assertEquals(List.of(), log());
    assertTrue(!Files.exists(Path.of("svrError.log")) || Files.size(Path.of("svrError.log")) == 0);
  }

  // ------------------------------------------------------------------- comp rules --

  @Test
  void compGoesOutAsItsLowByteAndIsReplacedByEachFrameReceived() throws Exception {
    RawPeer peer = new RawPeer();
    int h = connected(300, peer.port());
    peer.accept();
    assertEquals(300, zelkTcpCli.jnClGetComp(h));

    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("ab"), 2));
    Frame f = peer.read();
    assertEquals(2, f.length());
    assertEquals(0x2C, f.comp());
    assertArrayEquals(new byte[3], f.reserved(), "a new record sends zero reserved bytes");
    assertArrayEquals(ascii("ab"), f.payload());
    assertEquals(300, zelkTcpCli.jnClGetComp(h), "sending leaves comp alone");

    peer.write(frame(3, 0xC8, 1, 2, 3, ascii("xyz")));
    assertArrayEquals(ascii("xyz"), zelkTcpCli.jnClRecv(h));
    assertEquals(-56, zelkTcpCli.jnClGetComp(h));
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("cd"), 2));
    f = peer.read();
    assertEquals(0xC8, f.comp());
    assertArrayEquals(new byte[] {1, 2, 3}, f.reserved());

    // A refused frame leaves comp as it was.
    peer.write(frame(0, 0x11, 0, 0, 0, new byte[0]));
    assertNull(zelkTcpCli.jnClRecv(h));
    assertEquals(-56, zelkTcpCli.jnClGetComp(h));
    assertEquals(List.of("cpmTcpFunc:tcpRecv() invalid recvlen(0)"), log());
  }

  @Test
  void initKeepsTheWholeCompUntilTheFirstReceive() {
    for (int comp : new int[] {0, -1, 255, 0x12345678, Integer.MIN_VALUE}) {
      int h = client(comp);
      assertEquals(comp, zelkTcpCli.jnClGetComp(h));
    }
  }

  // ---------------------------------------------------------------------- limits --

  @Test
  void sendTakesUpToTheSendLimitAndRefusesTheRestUnsent() throws Exception {
    RawPeer peer = new RawPeer();
    int h = connected(7, peer.port());
    peer.accept();

    byte[] big = new byte[65536];
    for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 31);
    CompletableFuture<Integer> sent =
        CompletableFuture.supplyAsync(() -> zelkTcpCli.jnClSend(h, big, big.length));
    Frame f = peer.read();
    assertEquals(0, sent.get(20, TimeUnit.SECONDS));
    assertEquals(65536, f.length());
    assertArrayEquals(big, f.payload());

    byte[] more = new byte[65537];
    assertEquals(-2, zelkTcpCli.jnClSend(h, more, 65537));
    assertEquals(-2, zelkTcpCli.jnClSend(h, more, -1));
    assertEquals(-2, zelkTcpCli.jnClSend(h, more, Integer.MIN_VALUE));
    assertEquals(-1, zelkTcpCli.jnClSend(h, null, 3));
    assertEquals(-1, zelkTcpCli.jnClSend(h, null, 0));
    assertThrows(
        ArrayIndexOutOfBoundsException.class, () -> zelkTcpCli.jnClSend(h, new byte[2], 5));

    // None of those put a byte on the wire: the next frame is the next one sent.
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("zq"), 1));
    f = peer.read();
    assertEquals(1, f.length());
    assertArrayEquals(ascii("z"), f.payload());

    // An empty payload goes out as a header alone.
    assertEquals(0, zelkTcpCli.jnClSend(h, new byte[0], 0));
    assertEquals(0, peer.read().length());
    assertEquals(List.of(), log(), "refused lengths and arrays are not logged");
  }

  @Test
  void receiveReturnsUpToTheReceiveLimit() throws Exception {
    RawPeer peer = new RawPeer();
    int h = connected(7, peer.port());
    peer.accept();
    byte[] payload = new byte[65544];
    Arrays.fill(payload, (byte) 'r');
    payload[65543] = 'e';
    CompletableFuture<Void> w =
        CompletableFuture.runAsync(
            () -> {
              try {
                peer.write(frame(payload.length, 3, 0, 0, 0, payload));
              } catch (IOException e) {
                throw new RuntimeException(e);
              }
            });
    assertArrayEquals(payload, zelkTcpCli.jnClRecv(h));
    w.get(20, TimeUnit.SECONDS);

    peer.write(frame(65545, 3, 0, 0, 0, new byte[0]));
    assertNull(zelkTcpCli.jnClRecv(h));
    assertEquals(List.of("cpmTcpFunc:tcpRecv() invalid recvlen(65545)"), log());
  }

  // ---------------------------------------------------------- the 30-second limit --

  @Test
  @Tag("time-limit")
  void receiveWithoutAnswerFailsAfterTheTimeLimit() throws Exception {
    int port = freePort();
    CountDownLatch listening = new CountDownLatch(1);
    CountDownLatch clientDone = new CountDownLatch(1);
    CompletableFuture<List<Object>> server =
        CompletableFuture.supplyAsync(
            () -> {
              int l = zelkTcpSvr.jnSvInit(port);
              listening.countDown();
              int c = zelkTcpSvr.jnSvAccept(l);
              byte[] request = zelkTcpSvr.jnSvRecv(c);
              // No answer. Once the client has given up, the connection is gone.
              try {
                clientDone.await(60, TimeUnit.SECONDS);
              } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
              }
              byte[] after = zelkTcpSvr.jnSvRecv(c);
              zelkTcpSvr.jnSvClose(c);
              zelkTcpSvr.jnSvTerm(l);
              return Arrays.asList(request, after);
            });
    assertTrue(listening.await(20, TimeUnit.SECONDS));

    int h = connected(1, port);
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("ping"), 4));
    long t0 = System.nanoTime();
    assertNull(zelkTcpCli.jnClRecv(h));
    long waitedMs = (System.nanoTime() - t0) / 1_000_000;
    clientDone.countDown();
    assertTrue(waitedMs >= 29_000, "the receive waited its 30 s limit, not " + waitedMs + " ms");

    List<String> lines = log();
    assertEquals(1, count(lines, "comTcpFunc:timeExit() time-out process("), lines.toString());
    assertEquals(1, count(lines, "comTcpFunc:tcpRecv() failed to recv"), lines.toString());
    assertTrue(
        indexOf(lines, "comTcpFunc:timeExit() time-out") < indexOf(lines, "comTcpFunc:tcpRecv()"),
        "the abort comes before the receive's failure: " + lines);

    assertEquals(-1, zelkTcpCli.jnClSend(h, ascii("again"), 5));
    assertEquals(1, count(log(), "comTcpFunc:tcpSend() failed("));

    List<Object> s = server.get(20, TimeUnit.SECONDS);
    assertArrayEquals(ascii("ping"), (byte[]) s.get(0));
    assertNull(s.get(1), "the server sees the connection reset");
  }

  // ------------------------------------------------------ close, term, no connect --

  @Test
  void closeTwiceThenConnectAgainWithTheStoredAddress() throws Exception {
    RawPeer peer = new RawPeer();
    int h = connected(7, peer.port());
    peer.accept();
    assertEquals(0, zelkTcpCli.jnClClose(h));
    assertEquals(-1, peer.in.read(), "the peer sees an orderly end");
    assertEquals(0, zelkTcpCli.jnClClose(h));

    assertEquals(0, zelkTcpCli.jnClConnect(h, peer.port(), 30));
    peer.socket.close();
    peer.accept();
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("again"), 5));
    assertArrayEquals(ascii("again"), peer.read().payload());
    assertEquals(List.of(), log());
  }

  @Test
  void termOfZeroReturnsZero() {
    assertEquals(0, zelkTcpCli.jnClTerm(0));
  }

  @Test
  void transfersOnARecordNeverConnectedFailAtOnce() throws Exception {
    int h = client(5);
    assertEquals(-1, zelkTcpCli.jnClSend(h, ascii("x"), 1));
    assertNull(zelkTcpCli.jnClRecv(h));
    List<String> lines = log();
    assertEquals(2, lines.size(), lines.toString());
    assertTrue(lines.get(0).startsWith("comTcpFunc:tcpSend() failed("));
    assertTrue(lines.get(1).startsWith("comTcpFunc:tcpRecv() failed to recv length("));
    assertEquals(5, zelkTcpCli.jnClGetComp(h));
  }

  // ------------------------------------------------------------------ host arrays --

  static byte[] padded(String name, int size) {
    return Arrays.copyOf(ascii(name), size);
  }

  @Test
  void hostArraysWithinTheLimitResolveAndLongerOnesAreRefusedUnresolved() throws Exception {
    RawPeer peer = new RawPeer();
    int h = client(7);

    // 64 bytes without a zero: the whole array is the name, passed on as it is.
    String name64 = "h".repeat(63) + "z";
    int rc = zelkTcpCli.jnClGetAddr(h, ascii(name64));
    List<String> lines = log();
    if (rc == -1) {
      assertEquals(1, lines.size(), lines.toString());
      assertTrue(
          lines.get(0).startsWith("comTcpApi:getAddr() invalid host name(" + name64 + ")("),
          lines.get(0));
    } else {
      assertEquals(0, rc);
      assertEquals(List.of(), lines);
    }

    // A 9-byte name followed by zeros is that name.
    assertEquals(0, zelkTcpCli.jnClGetAddr(h, padded("127.0.0.1", 65)));
    assertEquals(0, zelkTcpCli.jnClGetAddr(h, padded("127.0.0.1", 10)));

    // Refused before any lookup: nothing resolved, nothing logged, and the
    // address resolved before stays in the record.
    Files.deleteIfExists(LOG);
    byte[][] refused = {
      padded("127.0.0.1", 66), // longer than 65 bytes, whatever it holds
      ascii("h".repeat(65)), // a 65-byte name
      ascii("h".repeat(200)),
      null,
      new byte[0],
      padded("", 9), // begins with a zero: an empty name
    };
    for (byte[] host : refused) {
      assertEquals(
          -1,
          zelkTcpCli.jnClGetAddr(h, host),
          host == null ? "null" : host.length + " bytes");
    }
    assertEquals(List.of(), log());

    assertEquals(0, zelkTcpCli.jnClConnect(h, peer.port(), 30));
    peer.accept();
    assertEquals(0, zelkTcpCli.jnClSend(h, ascii("here"), 4));
    assertArrayEquals(ascii("here"), peer.read().payload());
  }

  // ------------------------------------------------------------- unknown handles --

  @Test
  void staleAndForgedHandlesAreRefusedByEveryExport() throws Exception {
    RawPeer peer = new RawPeer();
    int ended = client(9);
    assertEquals(0, zelkTcpCli.jnClTerm(ended));
    handles.remove(Integer.valueOf(ended));
    int live = connected(5, peer.port());
    peer.accept();

    int[] unknown = {
      ended,
      0,
      -1,
      1,
      Integer.MIN_VALUE,
      Integer.MAX_VALUE,
      live + 1,
      live ^ (1 << 20),
      live + (1 << 20)
    };
    for (int bad : unknown) {
      String what = "handle " + bad;
      if (bad == live) continue;
      assertEquals(-1, zelkTcpCli.jnClGetAddr(bad, LOOPBACK), what);
      assertEquals(-1, zelkTcpCli.jnClConnect(bad, peer.port(), 30), what);
      assertEquals(-1, zelkTcpCli.jnClSend(bad, ascii("x"), 1), what);
      assertEquals(-1, zelkTcpCli.jnClSend(bad, ascii("x"), 70000), what);
      assertNull(zelkTcpCli.jnClRecv(bad), what);
      assertEquals(0, zelkTcpCli.jnClGetComp(bad), what);
      assertEquals(0, zelkTcpCli.jnClClose(bad), what);
    }
    assertEquals(0, zelkTcpCli.jnClTerm(ended));
    assertEquals(0, zelkTcpCli.jnClTerm(live ^ (1 << 20)));

    // The live record next to them is untouched.
    assertEquals(5, zelkTcpCli.jnClGetComp(live));
    assertEquals(0, zelkTcpCli.jnClSend(live, ascii("still"), 5));
    assertArrayEquals(ascii("still"), peer.read().payload());
    assertEquals(List.of(), log());
  }
}
