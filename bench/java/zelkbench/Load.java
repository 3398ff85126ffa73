package zelkbench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.HdrHistogram.Histogram;

/** The load generator: C connections ping-ponging, and the idle flood. */
final class Load {
  /** Connections opened at once, each answered before the next batch: under any backlog. */
  static final int CONNECT_BATCH = 16;
  /** The latency histograms' range: one microsecond to the read limit, 2 significant digits. */
  static final long HIGHEST_US = Agent.IO_LIMIT_MS * 1000L;
  /** The idle flood's working client: one 64-byte round trip, then this pause. */
  static final int WORKER_PAUSE_MS = 10;
  static final int WORKER_SIZE = 64;
  /** Threads opening the idle flood's connections. */
  static final int OPENERS = 8;
  /** How long after the idle limit the flood still waits for the server to close the rest. */
  static final int IDLE_GRACE_MS = 10_000;

  /** Times the phases of each run on stderr (ZELK_BENCH_VERBOSE=1). */
  static final boolean TIMES = "1".equals(System.getenv("ZELK_BENCH_VERBOSE"));

  private Load() {}

  /** The connections of a run between {@link #start} and {@link #measure}. */
  private static Run current;

  /** C connections ping-ponging, a thread each. */
  private static final class Run {
    final int conns;
    final List<Socket> sockets = new ArrayList<>();
    final AtomicBoolean measuring = new AtomicBoolean();
    final AtomicBoolean counting = new AtomicBoolean();
    final AtomicBoolean stop = new AtomicBoolean();
    final long[] measured;
    final long[] after;
    final Histogram[] hist;
    final String[] failure = new String[1];
    final CountDownLatch done;

    Run(int conns) {
      this.conns = conns;
      measured = new long[conns];
      after = new long[conns];
      hist = new Histogram[conns];
      done = new CountDownLatch(conns);
    }

    void close() throws IOException {
      stop.set(true);
      for (Socket s : sockets) s.close();
    }
  }

  /**
   * Opens C connections, starts a thread on each ping-ponging SIZE-byte frames, and returns after
   * warmMs of that, the threads still running: {@link #measure} goes on.
   *
   * @return "ready CONNECT_MS": how long opening the connections took
   */
  static String start(int port, int size, int conns, int warmMs) throws Exception {
    if (current != null) current.close();
    current = null;
    Run run = new Run(conns);
    long begun = System.nanoTime();
    try {
      // Connect in batches, each answered before the next: zelk listens with a small backlog,
      // and a burst of connections beyond it costs SYN retries of 1 s and more.
      byte[] ping = new byte[Frames.HEADER + size];
      for (int i = 0; i < conns; i += CONNECT_BATCH) {
        int batch = Math.min(CONNECT_BATCH, conns - i);
        for (int k = 0; k < batch; ++k) {
          Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
          s.setTcpNoDelay(true);
          s.setSoTimeout(Agent.IO_LIMIT_MS);
          run.sockets.add(s);
        }
        // One frame out on each of the batch, then each answer: the server answers them at
        // once, not one after the other.
        Frames.putLength(ping, size);
        for (int k = i; k < i + batch; ++k) {
          run.sockets.get(k).getOutputStream().write(ping, 0, Frames.HEADER + size);
        }
        for (int k = i; k < i + batch; ++k) {
          if (!Frames.readFrame(run.sockets.get(k).getInputStream(), ping, size)) {
            throw new IOException("connection " + k + " closed");
          }
        }
      }
      long connected = System.nanoTime();
      // Every thread waits for the last one to start: a thread that ran at once would
      // take the CPU from the one starting the rest.
      CountDownLatch go = new CountDownLatch(1);
      for (int i = 0; i < conns; ++i) {
        final int k = i;
        final Socket s = run.sockets.get(i);
        run.hist[k] = new Histogram(HIGHEST_US, 2);
        Thread t = new Thread(() -> {
          try {
            InputStream in = s.getInputStream();
            OutputStream out = s.getOutputStream();
            byte[] buf = new byte[Frames.HEADER + size];
            go.await();
            while (!run.stop.get()) {
              long t0 = System.nanoTime();
              if (!Frames.roundTrip(in, out, buf, size)) throw new IOException("closed");
              if (run.measuring.get()) {
                run.hist[k].recordValue(Math.min(HIGHEST_US, (System.nanoTime() - t0) / 1000));
                ++run.measured[k];
              }
              if (run.counting.get()) ++run.after[k];
            }
          } catch (IOException e) {
            if (!run.stop.get()) run.failure[0] = e.toString();
          } catch (InterruptedException e) {
            run.failure[0] = "interrupted";
          } finally {
            run.done.countDown();
          }
        }, "load");
        t.setDaemon(true);
        t.start();
      }
      go.countDown();
      Thread.sleep(warmMs);
      if (run.failure[0] != null) throw new IOException(run.failure[0]);
      current = run;
      return String.format(Locale.ROOT, "ready %.0f", (connected - begun) / 1e6);
    } finally {
      if (current != run) run.close();
    }
  }

  /**
   * Measures the run {@link #start} left going for measureMs, then stops and closes it.
   *
   * @return "msgs/s p99_us smallest_share messages": the rate and p99 over the measured time;
   *     the fewest round trips one connection made there over the fair share (total / C); the
   *     round trips from this command on until every thread stopped
   */
  static String measure(int measureMs) throws Exception {
    Run run = current;
    if (run == null) throw new IllegalStateException("no run started");
    current = null;
    try {
      run.counting.set(true);
      long t0 = System.nanoTime();
      run.measuring.set(true);
      Thread.sleep(measureMs);
      run.measuring.set(false);
      long secsNs = System.nanoTime() - t0;
      run.stop.set(true);
      long stopping = System.nanoTime();
      if (!run.done.await(Agent.IO_LIMIT_MS, TimeUnit.MILLISECONDS)) {
        throw new IOException("the load's threads did not stop");
      }
      if (TIMES) {
        System.err.printf(Locale.ROOT, "load C=%d: threads ended %.0f ms after the run%n",
            run.conns, (System.nanoTime() - stopping) / 1e6);
      }
      if (run.failure[0] != null) return "error " + run.failure[0];
      long total = 0;
      long all = 0;
      long fewest = Long.MAX_VALUE;
      Histogram merged = new Histogram(HIGHEST_US, 2);
      for (int i = 0; i < run.conns; ++i) {
        total += run.measured[i];
        all += run.after[i];
        fewest = Math.min(fewest, run.measured[i]);
        merged.add(run.hist[i]);
      }
      double share = total == 0 ? 0 : fewest / (total / (double) run.conns);
      return String.format(Locale.ROOT, "%.1f %d %.3f %d", total / (secsNs / 1e9),
          merged.getValueAtPercentile(99.0), share, all);
    } finally {
      run.close();
    }
  }

  /** The idle flood's working client, left open until the next command or the end. */
  private static Socket idleWorker;

  static void closeWorker() throws IOException {
    if (idleWorker != null) idleWorker.close();
    idleWorker = null;
  }

  /**
   * The idle flood: a working client doing a 64-byte round trip every WORKER_PAUSE_MS, then
   * {@code n} connections opened and left idle, each watched until the server closes it (an end
   * of stream or a reset), at most the idle limit plus IDLE_GRACE_MS after the last one opened.
   * The working client stays connected (not working) after the answer, so the server logs
   * nothing for it while the driver counts its lines; the next command closes it.
   *
   * @return "closed N longest_ms flood_ms open_ms worker_trips worker_longest_ms worker_state":
   *     how many of the n the server closed; the longest time one of them lived (connected to
   *     closed); first open to last close; the time the opening took; the working client's round
   *     trips, its slowest one and "ok" or what failed
   */
  static String idle(int port, int n, int idleMs) throws Exception {
    InetSocketAddress to = new InetSocketAddress(InetAddress.getLoopbackAddress(), port);
    AtomicBoolean stop = new AtomicBoolean();
    long[] worker = new long[2]; // round trips, slowest ns
    String[] workerState = {"ok"};
    Thread w;
    closeWorker();
    Socket ws = new Socket(to.getAddress(), port);
    idleWorker = ws;
    {
      ws.setTcpNoDelay(true);
      ws.setSoTimeout(Agent.IO_LIMIT_MS);
      CountDownLatch working = new CountDownLatch(1);
      w = new Thread(() -> {
        byte[] buf = new byte[Frames.HEADER + WORKER_SIZE];
        try {
          InputStream in = ws.getInputStream();
          OutputStream out = ws.getOutputStream();
          while (!stop.get()) {
            long t0 = System.nanoTime();
            if (!Frames.roundTrip(in, out, buf, WORKER_SIZE)) throw new IOException("closed");
            worker[1] = Math.max(worker[1], System.nanoTime() - t0);
            if (++worker[0] == 1) working.countDown();
            Thread.sleep(WORKER_PAUSE_MS);
          }
        } catch (IOException | InterruptedException e) {
          workerState[0] = e.toString().replace(' ', '_');
        } finally {
          working.countDown();
        }
      }, "worker");
      w.setDaemon(true);
      w.start();
      working.await();

      long[] opened = new long[n];
      long[] closed = new long[n];
      Queue<Integer> fresh = new ConcurrentLinkedQueue<>();
      SocketChannel[] chans = new SocketChannel[n];
      AtomicInteger openedCount = new AtomicInteger();
      long start = System.nanoTime();
      long[] lastOpen = {0};
      String[] watchFailure = new String[1];
      try (Selector sel = Selector.open()) {
        AtomicBoolean opening = new AtomicBoolean(true);
        Thread watcher = new Thread(() -> {
          ByteBuffer sink = ByteBuffer.allocate(256);
          int closedCount = 0;
          try {
            while (closedCount < n) {
              if (!opening.get() && System.nanoTime() > lastOpen[0] + (idleMs + IDLE_GRACE_MS)
                  * 1_000_000L) {
                return;
              }
              for (Integer i; (i = fresh.poll()) != null; ) {
                chans[i].register(sel, SelectionKey.OP_READ, i);
              }
              sel.select(50);
              long now = System.nanoTime();
              for (SelectionKey k : sel.selectedKeys()) {
                int i = (Integer) k.attachment();
                int r;
                try {
                  sink.clear();
                  r = chans[i].read(sink);
                } catch (IOException e) {
                  r = -1;
                }
                if (r < 0) {
                  closed[i] = now;
                  ++closedCount;
                  k.cancel();
                  chans[i].close();
                }
              }
              sel.selectedKeys().clear();
            }
          } catch (IOException | RuntimeException e) {
            watchFailure[0] = e.toString();
          }
        }, "watch");
        watcher.setDaemon(true);
        watcher.start();
        ExecutorService openers = Executors.newFixedThreadPool(OPENERS);
        try {
          List<Future<?>> jobs = new ArrayList<>();
          for (int t = 0; t < OPENERS; ++t) {
            final int first = t;
            jobs.add(openers.submit(() -> {
              for (int i = first; i < n; i += OPENERS) {
                SocketChannel c = SocketChannel.open();
                c.connect(to);
                opened[i] = System.nanoTime();
                c.configureBlocking(false);
                chans[i] = c;
                fresh.add(i);
                if (openedCount.incrementAndGet() % 64 == 0) sel.wakeup();
              }
              return null;
            }));
          }
          for (Future<?> f : jobs) f.get();
        } finally {
          openers.shutdown();
          openers.awaitTermination(5, TimeUnit.SECONDS);
        }
        lastOpen[0] = System.nanoTime();
        opening.set(false);
        sel.wakeup();
        watcher.join();
      } finally {
        for (SocketChannel c : chans) {
          if (c != null) c.close();
        }
      }
      stop.set(true);
      w.join();
      if (watchFailure[0] != null) return "error watching: " + watchFailure[0];
      int count = 0;
      long longest = 0;
      long lastClose = start;
      for (int i = 0; i < n; ++i) {
        if (closed[i] == 0) continue;
        ++count;
        longest = Math.max(longest, closed[i] - opened[i]);
        lastClose = Math.max(lastClose, closed[i]);
      }
      return String.format(Locale.ROOT, "%d %.0f %.0f %.0f %d %.1f %s", count, longest / 1e6,
          (lastClose - start) / 1e6, (lastOpen[0] - start) / 1e6, worker[0], worker[1] / 1e6,
          workerState[0]);
    }
  }
}
