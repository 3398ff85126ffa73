package marlovex.corvane.soak;

import java.io.IOException;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;

/**
 * Soak of both TCP libraries in one JVM: a thread-per-connection echo server (zelkSvr) and N
 * client threads (zelkCli) on loopback, then connect/close cycles. Prints figures; exits 1 when a
 * check failed, 2 for bad arguments.
 *
 * <p>Traffic phase: each client connects with a random comp (any int; the wire carries its low 8
 * bits) and sends frames of random length, 0 to 65536, with random bytes; every answer must be
 * the same bytes and carry the comp sent. A connection lasts a random number of frames. A frame
 * of length 0 is the header alone, which the receiver refuses: the send returns 0, the server's
 * receive fails and it closes the connection, so the client's receive returns null and the client
 * connects again. Open descriptors and resident memory are sampled at the start, the middle and
 * the end.
 *
 * <p>Cycle phase: connect and close again and again, one client at a time; descriptors and
 * resident memory before, at the middle and after must stay flat.
 */
public final class Soak {
  private static final int MAX_LEN = 65536;
  private static final int CONNECT_SECONDS = 30;
  private static final int FRAMES_PER_CONNECTION_MAX = 200;
  // One frame in this many has an edge length (0, 1, 65535, 65536): uniform lengths would almost
  // never give 0, the one the receiver refuses.
  private static final int EDGE_ONE_IN = 50;
  private static final int[] EDGE_LENGTHS = {0, 1, MAX_LEN - 1, MAX_LEN};
  // Descriptors may differ by this much between samples (the JVM's own come and go); memory by
  // this many KiB.
  private static final int FD_SLACK = 8;
  private static final long RSS_SLACK_KIB = 16 * 1024;

  private static final byte[] HOST = "127.0.0.1".getBytes(StandardCharsets.US_ASCII);

  private final AtomicInteger liveServerConns = new AtomicInteger();
  private final AtomicLong accepted = new AtomicLong();
  private final AtomicLong opened = new AtomicLong();
  private final List<String> failures = new ArrayList<>();

  private int port;
  private int listener;

  public static void main(String[] args) throws Exception {
    int threads = 8;
    int seconds = 60;
    int cycles = 100_000;
    long seed = System.nanoTime();
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      String v = i + 1 < args.length ? args[i + 1] : null;
      try {
        switch (a) {
          case "--threads" -> threads = Integer.parseInt(v);
          case "--seconds" -> seconds = Integer.parseInt(v);
          case "--cycles" -> cycles = Integer.parseInt(v);
          case "--seed" -> seed = Long.parseLong(v);
          default -> throw new IllegalArgumentException(a);
        }
        i++;
      } catch (RuntimeException e) {
        System.err.println(
            "usage: Soak [--threads N] [--seconds S] [--cycles C] [--seed X]   (bad: " + a + ")");
        System.exit(2);
      }
    }
    System.exit(new Soak().run(threads, seconds, cycles, seed));
  }

  private synchronized void fail(String what) {
    if (failures.size() < 20) System.out.println("FAIL: " + what);
    failures.add(what);
  }

  private int run(int threads, int seconds, int cycles, long seed) throws Exception {
    System.out.printf(
        "soak: %d client threads for %d s, then %d connect/close cycles; seed %d%n",
        threads, seconds, cycles, seed);
    try (ServerSocket probe = new ServerSocket(0)) {
      port = probe.getLocalPort();
    }
    listener = zelkTcpSvr.jnSvInit(port);
    if (listener == 0) {
      System.out.println("FAIL: jnSvInit(" + port + ") returned 0 (see svrError.log)");
      return 1;
    }
    Thread acceptor = new Thread(this::acceptLoop, "acceptor");
    acceptor.setDaemon(true);
    acceptor.start();

    // Warm up: one short exchange loads the client library and its first record.
    new Client(new SplittableRandom(seed ^ 1), 0).exchangeOnce(5);
    Sample start = Sample.take("start");

    long end = System.nanoTime() + seconds * 1_000_000_000L;
    long middle = System.nanoTime() + seconds * 500_000_000L;
    List<Client> clients = new ArrayList<>();
    List<Thread> workers = new ArrayList<>();
    SplittableRandom seeds = new SplittableRandom(seed);
    for (int i = 0; i < threads; i++) {
      Client c = new Client(seeds.split(), end);
      clients.add(c);
      Thread t = new Thread(c::traffic, "client-" + i);
      workers.add(t);
      t.start();
    }
    long t0 = System.nanoTime();
    sleepUntil(middle);
    Sample mid = Sample.take("middle");
    for (Thread t : workers) t.join();
    double trafficSeconds = (System.nanoTime() - t0) / 1e9;
    waitForServerConnections();
    Sample after = Sample.take("end");

    long frames = 0, bytes = 0, empty = 0, conns = 0;
    for (Client c : clients) {
      frames += c.frames;
      bytes += c.bytes;
      empty += c.emptyRefused;
      conns += c.connections;
    }
    System.out.printf(
        "traffic: %d frames echoed and checked (%.1f MiB each way) in %.1f s: %.0f frames/s,"
            + " %.1f MiB/s each way; %d connections; %d empty frames refused (log: %d)%n",
        frames, bytes / 1048576.0, trafficSeconds, frames / trafficSeconds,
        bytes / 1048576.0 / trafficSeconds, conns, empty, refusedInLog());
    if (empty != refusedInLog()) {
      fail("empty frames sent " + empty + " but refused in svrError.log " + refusedInLog());
    }
    System.out.println("  " + start + "\n  " + mid + "\n  " + after);
    flat(start, after, "traffic");

    // Cycle phase: the same number of threads, each connecting and closing in turn.
    Sample c0 = Sample.take("cycles start");
    AtomicLong done = new AtomicLong();
    List<Thread> cyclers = new ArrayList<>();
    long t1 = System.nanoTime();
    for (int i = 0; i < threads; i++) {
      Client cycler = new Client(seeds.split(), 0);
      int share = cycles / threads + (i < cycles % threads ? 1 : 0);
      Thread t = new Thread(() -> {
        for (int k = 0; k < share && failures.isEmpty(); k++) {
          cycler.connectClose();
          done.incrementAndGet();
        }
      }, "cycler-" + i);
      cyclers.add(t);
      t.start();
    }
    while (done.get() < cycles / 2 && cyclers.stream().anyMatch(Thread::isAlive)) Thread.sleep(5);
    // Taken while cycles go on: up to two descriptors per thread are connections in flight.
    Sample cMid = Sample.take("cycles middle");
    for (Thread t : cyclers) t.join();
    double cycleSeconds = (System.nanoTime() - t1) / 1e9;
    waitForServerConnections();
    Sample c1 = Sample.take("cycles end");
    System.out.printf(
        "cycles: %d connect/close on %d threads in %.1f s: %.0f/s%n",
        done.get(), threads, cycleSeconds, done.get() / cycleSeconds);
    System.out.println("  " + c0 + "\n  " + cMid + "\n  " + c1);
    flat(c0, c1, "cycles");
    if (cMid.fds - c0.fds > FD_SLACK + 2 * threads) {
      fail("cycles: descriptors " + c0.fds + " -> " + cMid.fds + " at the middle");
    }
    if (c1.rssKib - cMid.rssKib > RSS_SLACK_KIB) {
      fail("cycles, second half: resident memory " + cMid.rssKib + " KiB -> " + c1.rssKib + " KiB");
    }

    zelkTcpSvr.jnSvTerm(listener);
    acceptor.join(10_000);
    if (failures.isEmpty()) {
      System.out.println("soak: all checks passed");
      return 0;
    }
    System.out.println("soak: " + failures.size() + " checks FAILED");
    return 1;
  }

  private void flat(Sample a, Sample b, String phase) {
    if (Math.abs(b.fds - a.fds) > FD_SLACK) {
      fail(phase + ": descriptors " + a.fds + " -> " + b.fds);
    }
    if (b.rssKib - a.rssKib > RSS_SLACK_KIB) {
      fail(phase + ": resident memory " + a.rssKib + " KiB -> " + b.rssKib + " KiB");
    }
  }

  // Until the server has taken and closed every connection a client opened.
  private void waitForServerConnections() throws InterruptedException {
    long until = System.nanoTime() + 30_000_000_000L;
    while ((liveServerConns.get() != 0 || accepted.get() != opened.get())
        && System.nanoTime() < until) {
      Thread.sleep(10);
    }
    if (liveServerConns.get() != 0 || accepted.get() != opened.get()) {
      fail("30 s after their clients: " + liveServerConns.get() + " server connections open, "
          + (opened.get() - accepted.get()) + " not accepted");
    }
  }

  // The receiver's refusals of a length of 0 in the server's log.
  private static long refusedInLog() throws IOException {
    Path log = Path.of("svrError.log");
    if (!Files.exists(log)) return 0;
    try (Stream<String> lines = Files.lines(log, StandardCharsets.ISO_8859_1)) {
      return lines.filter(l -> l.contains(":cpmTcpFunc:tcpRecv() invalid recvlen(0)")).count();
    }
  }

  private static void sleepUntil(long nanos) throws InterruptedException {
    long left;
    while ((left = nanos - System.nanoTime()) > 0) Thread.sleep(Math.max(1, left / 1_000_000));
  }

  // ------------------------------------------------------------------ server --

  private void acceptLoop() {
    for (;;) {
      int c = zelkTcpSvr.jnSvAccept(listener);
      if (c == 0) return; // the listener was ended
      liveServerConns.incrementAndGet();
      accepted.incrementAndGet();
      Thread t = new Thread(() -> serve(c), "conn");
      t.setDaemon(true);
      t.start();
    }
  }

  // Echoes every frame until the peer closes or sends a frame the receiver refuses (the empty
  // one); then closes, as the libraries ask after a failed receive.
  private void serve(int c) {
    try {
      while (zelkTcpSvr.jnSvSelect(c) == 0) {
        byte[] m = zelkTcpSvr.jnSvRecv(c);
        if (m == null) {
          break;
        }
        if (m.length == 0) {
          fail("server received an empty payload");
          break;
        }
        if (zelkTcpSvr.jnSvSend(c, m, m.length) != 0) break;
      }
    } finally {
      zelkTcpSvr.jnSvClose(c);
      liveServerConns.decrementAndGet();
    }
  }

  // ------------------------------------------------------------------ client --

  private final class Client {
    final SplittableRandom rnd;
    final long end;
    final byte[] buf = new byte[MAX_LEN];
    long frames, bytes, emptyRefused, connections;

    Client(SplittableRandom rnd, long end) {
      this.rnd = rnd;
      this.end = end;
    }

    int open(int comp) {
      int h = zelkTcpCli.jnClInit(comp);
      if (h == 0) {
        fail("jnClInit returned 0");
        return 0;
      }
      if (zelkTcpCli.jnClGetAddr(h, HOST) != 0 || zelkTcpCli.jnClConnect(h, port, CONNECT_SECONDS) != 0) {
        fail("connect to " + port + " failed (see cliError.log)");
        zelkTcpCli.jnClTerm(h);
        return 0;
      }
      connections++;
      opened.incrementAndGet();
      return h;
    }

    void close(int h) {
      zelkTcpCli.jnClClose(h);
      zelkTcpCli.jnClTerm(h);
    }

    int length() {
      if (rnd.nextInt(EDGE_ONE_IN) == 0) return EDGE_LENGTHS[rnd.nextInt(EDGE_LENGTHS.length)];
      return rnd.nextInt(MAX_LEN + 1);
    }

    void traffic() {
      while (System.nanoTime() < end && failures.isEmpty()) {
        int comp = rnd.nextInt();
        int h = open(comp);
        if (h == 0) return;
        int left = 1 + rnd.nextInt(FRAMES_PER_CONNECTION_MAX);
        while (left-- > 0 && System.nanoTime() < end) {
          if (!exchange(h, (byte) comp, length())) break;
        }
        close(h);
      }
    }

    void exchangeOnce(int len) {
      int comp = rnd.nextInt();
      int h = open(comp);
      if (h == 0) return;
      exchange(h, (byte) comp, len);
      close(h);
    }

    // One frame out, its echo back and checked. False when the connection is done with.
    boolean exchange(int h, byte comp, int len) {
      rnd.nextBytes(buf);
      int rc = zelkTcpCli.jnClSend(h, buf, len);
      if (rc != 0) {
        fail("jnClSend of " + len + " bytes returned " + rc);
        return false;
      }
      byte[] answer = zelkTcpCli.jnClRecv(h);
      if (len == 0) {
        // The server refused the header-only frame and closed: no answer.
        if (answer != null) fail("an empty frame was answered with " + answer.length + " bytes");
        else emptyRefused++;
        return false;
      }
      if (answer == null) {
        fail("no answer to a frame of " + len + " bytes");
        return false;
      }
      if (!Arrays.equals(answer, 0, answer.length, buf, 0, len)) {
        fail("answer of " + answer.length + " bytes differs from the " + len + " bytes sent");
        return false;
      }
      int got = zelkTcpCli.jnClGetComp(h);
      if (got != comp) {
        fail("answer carries comp " + got + ", sent " + comp);
        return false;
      }
      frames++;
      bytes += len;
      return true;
    }

    // One connection opened and closed without a frame; the server's receive then fails (peer
    // closed) and it closes its end.
    void connectClose() {
      int h = open(rnd.nextInt());
      if (h != 0) close(h);
    }
  }

  // ----------------------------------------------------------------- samples --

  private record Sample(String when, int fds, long rssKib) {
    static Sample take(String when) {
      System.gc();
      int fds;
      try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
        fds = (int) s.count() - 1; // the listing's own descriptor
      } catch (IOException e) {
        fds = -1;
      }
      long rss = -1;
      try {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
          if (line.startsWith("VmRSS:")) rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
      } catch (IOException e) {
        rss = -1;
      }
      return new Sample(when, fds, rss);
    }

    @Override
    public String toString() {
      return String.format("%-14s descriptors %4d, resident %7.1f MiB", when + ":", fds, rssKib / 1024.0);
    }
  }
}
