package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The server, its connections and the client over the real libraries: frames, every exception
 * type with the log line behind it, close from another thread while a call blocks, the cleaner.
 * Tagged slow: the cases that wait out the library's retries or its 30 s minimum time limit; they
 * run as entries of their own, in parallel.
 */
class TcpApiTest {
  static final Duration LIMIT = Duration.ofSeconds(30);
  static final long WAKE_SECONDS = 10; // generous: only matters when the close fails to wake

  static int freePort() throws IOException {
    try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return s.getLocalPort();
    }
  }

  static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  static byte[] header(int length, int comp) {
    return ByteBuffer.allocate(8).order(ByteOrder.LITTLE_ENDIAN).putInt(length).put((byte) comp)
        .put(new byte[3]).array();
  }

  /** A server on a free port whose connections run {@code serve} on a thread of their own. */
  record Served(ZelkServer server, CompletableFuture<Void> done) implements AutoCloseable {
    interface Body {
      void run(ZelkConnection c) throws Exception;
    }

    static Served start(Body serve) throws Exception {
      ZelkServer s = ZelkServer.listen(freePort());
      CompletableFuture<Void> done = CompletableFuture.runAsync(() -> {
        try (ZelkConnection c = s.accept()) {
          serve.run(c);
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      return new Served(s, done);
    }

    ZelkClient client(int comp) throws ZelkException {
      return ZelkClient.connect("127.0.0.1", server.port(), comp, LIMIT);
    }

    @Override
    public void close() {
      server.close();
    }
  }

  /** Runs {@code call} on another thread, which must block until {@code close} wakes it. */
  static <T extends Throwable> T blockedThenClosed(Class<T> expected, Executable call, Runnable close)
      throws Exception {
    CountDownLatch started = new CountDownLatch(1);
    Future<Throwable> f = CompletableFuture.supplyAsync(() -> {
      started.countDown();
      try {
        call.execute();
        return null;
      } catch (Throwable t) {
        return t;
      }
    });
    assertTrue(started.await(WAKE_SECONDS, TimeUnit.SECONDS));
    Thread.sleep(300); // let the call get into the library
    assertFalse(f.isDone(), "the call did not block");
    close.run();
    Throwable t = f.get(WAKE_SECONDS, TimeUnit.SECONDS);
    assertTrue(expected.isInstance(t), "expected " + expected.getSimpleName() + ", got " + t);
    return expected.cast(t);
  }

  // ------------------------------------------------------------------ frames --

  @Test
  void framesTravelBothWaysWithTheirComp() throws Exception {
    try (Served s = Served.start(c -> {
          for (int i = 0; i < 2; i++) {
            c.awaitData();
            Frame f = c.receive();
            assertEquals(f.comp(), c.comp());
            c.send(f.payload());
          }
        });
        ZelkClient client = s.client(-3)) {
      assertEquals(-3, client.comp());
      client.send(ascii("hello"));
      assertEquals(new Frame(ascii("hello"), -3), client.receive());
      byte[] big = new byte[Frame.MAX_SEND_LENGTH];
      for (int i = 0; i < big.length; i++) big[i] = (byte) i;
      client.send(big);
      Frame answer = client.receive();
      assertArrayEquals(big, answer.payload());
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void frameCopiesItsPayloadAndChecksComp() {
    byte[] b = ascii("abc");
    Frame f = new Frame(b, 127);
    b[0] = 'x';
    f.payload()[1] = 'x';
    assertEquals("abc", f.text());
    assertThrows(IllegalArgumentException.class, () -> new Frame(b, 128));
    assertThrows(IllegalArgumentException.class, () -> new Frame(b, -129));
  }

  // ------------------------------------------------------ exceptions, fast ones --

  @Test
  void refusedLengthSendsNothingAndKeepsTheConnection() throws Exception {
    CountDownLatch refused = new CountDownLatch(1);
    try (Served s = Served.start(c -> {
          Frame f = c.receive();
          LengthRefusedException e = assertThrows(LengthRefusedException.class,
              () -> c.send(new byte[Frame.MAX_SEND_LENGTH + 1]));
          assertTrue(e.logLine().isEmpty());
          refused.countDown();
          c.send(f.payload());
        });
        ZelkClient client = s.client(1)) {
      assertThrows(LengthRefusedException.class, () -> client.send(new byte[Frame.MAX_SEND_LENGTH + 1]));
      client.send(ascii("after"));
      assertEquals("after", client.receive().text());
      assertTrue(refused.await(WAKE_SECONDS, TimeUnit.SECONDS));
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void peerClosedOnEitherSideSaysSoWithTheLogLine() throws Exception {
    // The server closes: the client's receive fails.
    try (Served s = Served.start(c -> c.receive());
        ZelkClient client = s.client(0)) {
      client.send(ascii("bye"));
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
      PeerClosedException e = assertThrows(PeerClosedException.class, client::receive);
      assertTrue(e.logLine().orElseThrow().contains("tcpRecv() failed to recv"), e.getMessage());
    }
    // The client goes away: the connection's receive fails.
    CompletableFuture<PeerClosedException> seen = new CompletableFuture<>();
    try (Served s = Served.start(c -> seen.complete(assertThrows(PeerClosedException.class, c::receive)))) {
      s.client(0).close();
      PeerClosedException e = seen.get(WAKE_SECONDS, TimeUnit.SECONDS);
      assertTrue(e.logLine().orElseThrow().contains("failed to recv length"), e.getMessage());
    }
  }

  @Test
  void invalidLengthFromAPlainPeerIsAnInvalidFrame() throws Exception {
    // A plain server answers with a header of length 0.
    try (ServerSocket plain = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      CompletableFuture<Void> peer = CompletableFuture.runAsync(() -> {
        try (Socket s = plain.accept()) {
          s.getOutputStream().write(header(0, 9));
          try {
            s.getInputStream().read(); // until the client goes, closing or resetting
          } catch (IOException reset) {
            // the client closed with the rest of the frame unread
          }
        } catch (IOException e) {
          throw new RuntimeException(e);
        }
      });
      try (ZelkClient client = ZelkClient.connect("127.0.0.1", plain.getLocalPort(), 0, LIMIT)) {
        InvalidFrameException e = assertThrows(InvalidFrameException.class, client::receive);
        assertTrue(e.logLine().orElseThrow().contains("invalid recvlen(0)"), e.getMessage());
      }
      peer.get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
    // A plain client sends a negative length to the server.
    CompletableFuture<InvalidFrameException> seen = new CompletableFuture<>();
    try (Served s = Served.start(c -> seen.complete(assertThrows(InvalidFrameException.class, c::receive)));
        Socket plain = new Socket()) {
      plain.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), s.server().port()));
      plain.getOutputStream().write(header(-5, 1));
      InvalidFrameException e = seen.get(WAKE_SECONDS, TimeUnit.SECONDS);
      assertTrue(e.logLine().orElseThrow().contains("invalid recvlen(-5)"), e.getMessage());
    }
  }

  @Test
  void unknownAndRefusedHostNamesAreNotFound() {
    HostNotFoundException e = assertThrows(HostNotFoundException.class,
        () -> ZelkClient.connect("no-such-host.invalid", 7, 0, LIMIT));
    assertTrue(e.logLine().orElseThrow().contains("invalid host name(no-such-host.invalid)"), e.getMessage());
    HostNotFoundException tooLong = assertThrows(HostNotFoundException.class,
        () -> ZelkClient.connect("h".repeat(ZelkClient.MAX_HOST_LENGTH + 1), 7, 0, LIMIT));
    assertTrue(tooLong.logLine().isEmpty(), "refused before any lookup");
  }

  @Test
  void argumentsTheLibraryWouldBendAreRefused() {
    assertThrows(IllegalArgumentException.class,
        () -> ZelkClient.connect("127.0.0.1", 7, 0, Duration.ofSeconds(29)));
    assertThrows(IllegalArgumentException.class, () -> ZelkClient.connect("127.0.0.1", 70000, 0, LIMIT));
    assertThrows(IllegalArgumentException.class, () -> ZelkClient.connect("127.0.0.1", 7, 128, LIMIT));
    assertThrows(IllegalArgumentException.class, () -> ZelkServer.listen(-1));
  }

  // ------------------------------------------- close, from this thread or another --

  @Test
  void closeWakesABlockedAcceptAndEveryLaterCallIsClosed() throws Exception {
    ZelkServer server = ZelkServer.listen(freePort());
    blockedThenClosed(ClosedException.class, server::accept, server::close);
    assertThrows(ClosedException.class, server::accept);
    server.close(); // idempotent
    assertTrue(server.isClosed());
  }

  @Test
  void closeWakesABlockedConnectionAndABlockedClient() throws Exception {
    CountDownLatch serverClosed = new CountDownLatch(1);
    CompletableFuture<ZelkConnection> conn = new CompletableFuture<>();
    try (Served s = Served.start(c -> {
          conn.complete(c);
          serverClosed.await(WAKE_SECONDS * 3, TimeUnit.SECONDS);
        });
        ZelkClient client = s.client(0)) {
      ZelkConnection c = conn.get(WAKE_SECONDS, TimeUnit.SECONDS);
      // Nobody sends: the connection's receive blocks until closed from here.
      blockedThenClosed(ClosedException.class, c::receive, c::close);
      assertThrows(ClosedException.class, () -> c.send(ascii("x")));
      assertThrows(ClosedException.class, c::awaitData);
      // The server's side is gone; the client's receive gets the end of the connection, or,
      // closed while blocked, a ClosedException. Block it on a second server that never answers.
      serverClosed.countDown();
    }
    CountDownLatch release = new CountDownLatch(1);
    try (Served quiet = Served.start(c -> release.await(WAKE_SECONDS * 3, TimeUnit.SECONDS));
        ZelkClient client = quiet.client(0)) {
      blockedThenClosed(ClosedException.class, client::receive, client::close);
      assertThrows(ClosedException.class, () -> client.send(ascii("x")));
      release.countDown();
    }
  }

  @Test
  void aSecondThreadInsideTheSameRecordIsRefused() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    try (Served quiet = Served.start(c -> release.await(WAKE_SECONDS * 3, TimeUnit.SECONDS));
        ZelkClient client = quiet.client(0)) {
      Future<?> receiving = CompletableFuture.runAsync(() -> {
        try {
          client.receive();
        } catch (ZelkException e) {
          // ended by the close below
        }
      });
      Thread.sleep(300);
      assertThrows(IllegalStateException.class, () -> client.send(ascii("x")));
      client.close();
      receiving.get(WAKE_SECONDS, TimeUnit.SECONDS);
      release.countDown();
    }
  }

  @Test
  void anUnclosedServerIsEndedByTheCleaner() throws Exception {
    int port = freePort();
    ZelkServer.listen(port); // dropped at once, never closed
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAKE_SECONDS);
    while (true) {
      System.gc();
      try (ServerSocket again = new ServerSocket()) {
        again.setReuseAddress(true);
        again.bind(new InetSocketAddress(port));
        return; // the listener is gone
      } catch (IOException stillListening) {
        assertTrue(System.nanoTime() < deadline, "the cleaner never ended the listener");
        Thread.sleep(50);
      }
    }
  }

  // ------------------------------------------------- the slow ones, one entry each --

  @Test
  @Tag("bind-retries")
  void heldPortCannotBeListenedOn() throws Exception {
    try (ServerSocket held = new ServerSocket()) {
      held.bind(new InetSocketAddress(0));
      ListenException e = assertThrows(ListenException.class, () -> ZelkServer.listen(held.getLocalPort()));
      assertTrue(e.logLine().isPresent(), e.getMessage());
      assertTrue(e.getCause() instanceof java.net.BindException, String.valueOf(e.getCause()));
    }
  }

  @Test
  @Tag("connect-retries")
  void nobodyListeningFailsTheConnect() throws Exception {
    int port = freePort();
    ConnectFailedException e = assertThrows(ConnectFailedException.class,
        () -> ZelkClient.connect("127.0.0.1", port, 0, LIMIT));
    assertTrue(e.logLine().orElseThrow().contains("tcpConnect(127.0.0.1, " + port + ") failed"), e.getMessage());
    assertTrue(e.getCause() instanceof java.net.ConnectException, String.valueOf(e.getCause()));
    assertTrue(e.getMessage().contains("Connection refused"), e.getMessage());
  }

  @Test
  @Tag("time-limit")
  void anUnansweredReceiveOutlivesTheTimeLimit() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    try (Served quiet = Served.start(c -> {
          c.receive();
          release.await(120, TimeUnit.SECONDS);
        });
        ZelkClient client = quiet.client(0)) {
      client.send(ascii("anyone?"));
      TimeLimitException e = assertThrows(TimeLimitException.class, client::receive);
      assertTrue(e.logLine().orElseThrow().contains("time-out process"), e.getMessage());
      assertTrue(e.getCause() instanceof java.net.SocketTimeoutException, String.valueOf(e.getCause()));
      release.countDown();
    }
  }

}
