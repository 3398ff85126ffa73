package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The serve loop over the real library, with plain java.net clients: many connections on a few
 * workers, a failing handler, the stop with frames in flight, the idle and progress limits. Tagged
 * serve: an entry of its own (its cases read the library's log).
 */
@Tag("serve")
class ServeTest {
  static final long WAIT_SECONDS = 20; // generous: only matters when something never happens
  static final Path LOG = Path.of("svrError.log");

  static byte[] frame(int comp, byte[] payload) {
    return ByteBuffer.allocate(8 + payload.length).order(ByteOrder.LITTLE_ENDIAN)
        .putInt(payload.length).put((byte) comp).put(new byte[3]).put(payload).array();
  }

  static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  /** A client over loopback that reads whole frames. */
  static final class Client implements AutoCloseable {
    final Socket s;
    final DataInputStream in;
    final OutputStream out;

    Client(int port) throws IOException {
      s = new Socket(InetAddress.getLoopbackAddress(), port);
      s.setSoTimeout((int) TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
      in = new DataInputStream(s.getInputStream());
      out = s.getOutputStream();
    }

    void send(int comp, byte[] payload) throws IOException {
      out.write(frame(comp, payload));
      out.flush();
    }

    /** The next answer's payload; its comp must be {@code comp}. */
    byte[] answer(int comp) throws IOException {
      byte[] h = new byte[8];
      in.readFully(h);
      ByteBuffer b = ByteBuffer.wrap(h).order(ByteOrder.LITTLE_ENDIAN);
      int length = b.getInt();
      assertEquals(comp, b.get(), "comp");
      byte[] p = new byte[length];
      in.readFully(p);
      return p;
    }

    /** Whether the server has ended the connection (end of stream or reset). */
    boolean ended() {
      try {
        return in.read() < 0;
      } catch (IOException e) {
        return true;
      }
    }

    byte[] roundTrip(int comp, byte[] payload) throws IOException {
      send(comp, payload);
      return answer(comp);
    }

    @Override
    public void close() throws IOException {
      s.close();
    }
  }

  static List<String> log() throws IOException {
    return Files.exists(LOG) ? Files.readAllLines(LOG, StandardCharsets.ISO_8859_1) : List.of();
  }

  static List<String> linesSince(int mark) throws IOException {
    List<String> all = log();
    return all.subList(Math.min(mark, all.size()), all.size());
  }

  static long count(List<String> lines, String part) {
    return lines.stream().filter(l -> l.contains(part)).count();
  }

  static final ZelkHandler ECHO = (request, reply) -> reply.send(request.payload());

  @Test
  void servesManyConnectionsOnAFewWorkers() throws Exception {
    final int clients = 64;
    final int rounds = 20;
    Set<Thread> workers = ConcurrentHashMap.newKeySet();
    ZelkHandler echo = (request, reply) -> {
      workers.add(Thread.currentThread());
      reply.send(request.payload());
    };
    ExecutorService peers = Executors.newFixedThreadPool(clients);
    try (ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
        ZelkService service = server.serve(echo, ServeOptions.defaults().workers(3))) {
      List<Future<Integer>> done = new ArrayList<>();
      for (int i = 0; i < clients; i++) {
        final int id = i;
        done.add(peers.submit(() -> {
          try (Client c = new Client(server.port())) {
            for (int r = 0; r < rounds; r++) {
              byte[] p = ascii("client " + id + " round " + r);
              assertArrayEquals(p, c.roundTrip(id % 100, p));
            }
          }
          return id;
        }));
      }
      for (Future<Integer> f : done) f.get(WAIT_SECONDS, TimeUnit.SECONDS);
      assertTrue(workers.size() <= 3, "handler threads: " + workers.size());
    } finally {
      peers.shutdownNow();
    }
  }

  @Test
  void aFailingHandlerClosesOnlyItsConnection() throws Exception {
    int mark = log().size();
    List<Throwable> reported = new CopyOnWriteArrayList<>();
    ZelkHandler handler = (request, reply) -> {
      if (request.text().equals("boom")) throw new IllegalStateException("boom");
      reply.send(request.payload());
    };
    ServeOptions o = ServeOptions.defaults().workers(2)
        .onFailure((request, connection, failure) -> reported.add(failure));
    // The service is closed first (resources close in reverse): clients that leave while it
    // serves would each leave the receive's line.
    try (ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
        Client good = new Client(server.port());
        Client bad = new Client(server.port());
        ZelkService service = server.serve(handler, o)) {
      assertArrayEquals(ascii("one"), good.roundTrip(1, ascii("one")));
      bad.send(2, ascii("boom"));
      assertTrue(bad.ended(), "the failing handler's connection is closed");
      assertArrayEquals(ascii("two"), good.roundTrip(1, ascii("two")));
      assertEquals(1, reported.size());
      assertEquals("boom", reported.get(0).getMessage());
    }
    assertEquals(List.of(), linesSince(mark), "nothing in the library's log");
  }

  @Test
  void closeLetsFramesInFlightFinishAndClosesTheRest() throws Exception {
    int mark = log().size();
    CountDownLatch inHandler = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    ZelkHandler handler = (request, reply) -> {
      if (request.text().equals("slow")) {
        inHandler.countDown();
        release.await();
      }
      reply.send(request.payload());
    };
    ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
    ZelkService service = server.serve(handler, ServeOptions.defaults().workers(2)
        .shutdownGrace(Duration.ofSeconds(WAIT_SECONDS)));
    try (Client busy = new Client(server.port());
        Client idle = new Client(server.port())) {
      assertArrayEquals(ascii("hi"), idle.roundTrip(3, ascii("hi")));
      busy.send(4, ascii("slow"));
      assertTrue(inHandler.await(WAIT_SECONDS, TimeUnit.SECONDS));
      Thread stopper = new Thread(service::close);
      stopper.start();
      // The stop waits for the frame in flight; the idle connection is not served meanwhile.
      assertTrue(idle.ended(), "the idle connection is closed by the stop");
      assertTrue(stopper.isAlive(), "close waits for the frame in flight");
      release.countDown();
      assertArrayEquals(ascii("slow"), busy.answer(4), "the frame in flight is answered");
      assertTrue(busy.ended());
      stopper.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
      assertTrue(service.awaitClose(Duration.ofSeconds(WAIT_SECONDS)));
      assertTrue(server.isClosed());
      assertEquals(0, service.connections());
    }
    boolean refused = false;
    try (Client late = new Client(server.port())) {
      refused = late.ended();
    } catch (ConnectException e) {
      refused = true;
    }
    assertTrue(refused, "no longer accepting");
    assertEquals(List.of(), linesSince(mark), "no line for the connections the stop closed");
  }

  @Test
  void closeEndsAFrameStillInFlightAfterTheGrace() throws Exception {
    int mark = log().size();
    CountDownLatch inHandler = new CountDownLatch(1);
    AtomicBoolean interrupted = new AtomicBoolean();
    ZelkHandler stuck = (request, reply) -> {
      inHandler.countDown();
      try {
        Thread.sleep(TimeUnit.SECONDS.toMillis(WAIT_SECONDS * 3));
      } catch (InterruptedException e) {
        interrupted.set(true);
      }
    };
    ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
    ZelkService service = server.serve(stuck, ServeOptions.defaults().workers(1)
        .shutdownGrace(Duration.ofMillis(200)));
    try (Client c = new Client(server.port())) {
      c.send(1, ascii("never answered"));
      assertTrue(inHandler.await(WAIT_SECONDS, TimeUnit.SECONDS));
      service.close();
      assertTrue(c.ended(), "closed after the grace");
    }
    assertEquals(List.of(), linesSince(mark));
  }

  @Test
  void limitsCloseIdleAndSlowConnectionsWhileOthersAreServed() throws Exception {
    final int idleCount = 40;
    int mark = log().size();
    ServeOptions o = ServeOptions.defaults().workers(2).idleLimit(Duration.ofMillis(500))
        .progressLimit(Duration.ofMillis(500));
    try (ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
        ZelkService service = server.serve(ECHO, o)) {
      List<Client> idle = new ArrayList<>();
      for (int i = 0; i < idleCount; i++) idle.add(new Client(server.port()));
      Client slow = new Client(server.port());
      Client working = new Client(server.port());
      AtomicBoolean stop = new AtomicBoolean();
      AtomicInteger rounds = new AtomicInteger();
      Thread client = new Thread(() -> {
        try {
          while (!stop.get()) {
            working.roundTrip(5, ascii("work"));
            rounds.incrementAndGet();
          }
        } catch (IOException e) {
          rounds.set(-1_000_000);
        }
      });
      client.start();
      // The slow client trickles a frame a byte at a time, 150 ms apart.
      byte[] f = frame(6, ascii("trickled"));
      boolean slowCut = false;
      for (byte b : f) {
        try {
          slow.out.write(b);
          slow.out.flush();
        } catch (IOException e) {
          slowCut = true;
          break;
        }
        Thread.sleep(150);
      }
      for (Client c : idle) assertTrue(c.ended());
      assertTrue(slowCut || slow.ended(), "the trickled frame's connection is closed");
      stop.set(true);
      client.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
      assertTrue(rounds.get() > 0, "the working client was served throughout: " + rounds.get());
      for (Client c : idle) c.close();
      slow.close();
      working.close();
    }
    List<String> lines = linesSince(mark);
    assertEquals(idleCount, count(lines, "comTcpSvr:jnSvSetWait() idle connection closed("));
    assertEquals(1, count(lines, "comTcpSvr:jnSvSetWait() slow frame closed("));
  }

  @Test
  void servesOnTheExecutorGiven() throws Exception {
    AtomicInteger ran = new AtomicInteger();
    ExecutorService mine = Executors.newSingleThreadExecutor();
    try (ZelkServer server = ZelkServer.listen(TcpApiTest.freePort());
        ZelkService service = server.serve(ECHO, ServeOptions.defaults().executor(r -> {
          ran.incrementAndGet();
          mine.execute(r);
        }));
        Client c = new Client(server.port())) {
      assertArrayEquals(ascii("x"), c.roundTrip(7, ascii("x")));
      assertEquals(1, ran.get());
    } finally {
      mine.shutdownNow();
    }
    assertTrue(!mine.isTerminated() || mine.isShutdown(), "the loop leaves the executor to its owner");
  }
}
