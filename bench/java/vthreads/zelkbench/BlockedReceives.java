package zelkbench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.time.Duration;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkException;

/**
 * Whether a receive that blocks holds its carrier: N connections to an echo server that never
 * hear from it, each with a virtual thread blocked in its receive, then one more virtual thread
 * making M round trips of 64 B on a connection of its own; with one carrier
 * ({@code -Djdk.virtualThreadScheduler.parallelism=1}) those finish only if the blocked
 * receives let the carrier go. Run on a JVM that has virtual threads:
 *
 * <pre>
 * BlockedReceives zelk|java PORT N M LIMIT_MS
 * </pre>
 *
 * prints one line, "entered E trips T ms X" (E receives begun within a fifth of the limit, T
 * round trips done, X ms from the first round trip's start to the last one's end, or to the
 * limit when they did not all finish), and ends the JVM without closing anything (the blocked
 * threads would only wait).
 */
public final class BlockedReceives {
  static final int SIZE = 64;
  /** Above the round trips' limit, so no blocked receive ends on its own meanwhile. */
  static final Duration CLIENT_LIMIT = Duration.ofSeconds(60);

  private BlockedReceives() {}

  /** One connection: a blocking receive, and a round trip. */
  interface Conn {
    void receive() throws IOException;

    void roundTrip(byte[] buf) throws IOException;
  }

  public static void main(String[] args) throws Exception {
    String kind = args[0];
    int port = Integer.parseInt(args[1]);
    int n = Integer.parseInt(args[2]);
    int trips = Integer.parseInt(args[3]);
    long limitMs = Long.parseLong(args[4]);
    // Every connection is opened first, on this platform thread: only the receives are measured.
    Conn[] idle = new Conn[n];
    for (int i = 0; i < n; ++i) idle[i] = open(kind, port);
    Conn worker = open(kind, port);
    AtomicInteger entered = new AtomicInteger();
    CountDownLatch allEntered = new CountDownLatch(n);
    for (Conn c : idle) {
      Thread.ofVirtual().start(() -> {
        entered.incrementAndGet();
        allEntered.countDown();
        try {
          c.receive();
        } catch (IOException e) {
          // the run is over
        }
      });
    }
    // With a carrier held, not all of them begin: the round trips are measured either way.
    allEntered.await(limitMs / 5, TimeUnit.MILLISECONDS);
    AtomicInteger done = new AtomicInteger();
    CountDownLatch finished = new CountDownLatch(1);
    long t0 = System.nanoTime();
    long[] end = {0};
    Thread.ofVirtual().start(() -> {
      byte[] buf = new byte[Frames.HEADER + SIZE];
      try {
        for (int i = 0; i < trips; ++i) {
          worker.roundTrip(buf);
          done.incrementAndGet();
        }
        end[0] = System.nanoTime();
      } catch (IOException e) {
        System.err.println("round trip failed: " + e);
      } finally {
        finished.countDown();
      }
    });
    boolean inTime = finished.await(limitMs, TimeUnit.MILLISECONDS);
    long stopped = inTime && end[0] != 0 ? end[0] : System.nanoTime();
    System.out.printf(Locale.ROOT, "entered %d trips %d ms %.1f%n", entered.get(), done.get(),
        (stopped - t0) / 1e6);
    System.out.flush();
    Runtime.getRuntime().halt(0);
  }

  static Conn open(String kind, int port) throws IOException {
    if (kind.equals("java")) {
      Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
      s.setTcpNoDelay(true);
      InputStream in = s.getInputStream();
      OutputStream out = s.getOutputStream();
      return new Conn() {
        @Override
        public void receive() throws IOException {
          in.read();
        }

        @Override
        public void roundTrip(byte[] buf) throws IOException {
          if (!Frames.roundTrip(in, out, buf, SIZE)) throw new IOException("closed");
        }
      };
    }
    ZelkClient c = ZelkClient.connect("127.0.0.1", port, 1, CLIENT_LIMIT);
    byte[] payload = new byte[SIZE];
    return new Conn() {
      @Override
      public void receive() throws ZelkException {
        c.receive();
      }

      @Override
      public void roundTrip(byte[] buf) throws IOException {
        c.send(payload);
        if (c.receive(buf) != SIZE) throw new IOException("an answer of another length");
      }
    };
  }
}
