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

  private Load() {}

  /**
   * C connections, a thread each, ping-pong for warmMs, then measureMs measured.
   *
   * @return "msgs/s p99_us smallest_share messages_all": the rate and p99 over the measured
   *     time; the fewest round trips one connection made there over the fair share (total / C);
   *     round trips of the whole run, warm-up included
   */
  static String run(int port, int size, int conns, int warmMs, int measureMs) throws Exception {
    List<Socket> sockets = new ArrayList<>();
    try {
      // Connect in batches, each answered once before the next: zelk listens with a small
      // backlog, and a burst of connections beyond it costs SYN retries of 1 s and more.
      byte[] ping = new byte[Frames.HEADER + size];
      long all = 0;
      for (int i = 0; i < conns; i += CONNECT_BATCH) {
        int batch = Math.min(CONNECT_BATCH, conns - i);
        for (int k = 0; k < batch; ++k) {
          Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
          s.setTcpNoDelay(true);
          s.setSoTimeout(Agent.IO_LIMIT_MS);
          sockets.add(s);
        }
        for (int k = i; k < i + batch; ++k) {
          Socket s = sockets.get(k);
          if (!Frames.roundTrip(s.getInputStream(), s.getOutputStream(), ping, size)) {
            return "error connection " + k + " closed";
          }
          ++all;
        }
      }
      AtomicBoolean measuring = new AtomicBoolean();
      AtomicBoolean stop = new AtomicBoolean();
      long[] counts = new long[conns];
      long[] totals = new long[conns];
      Histogram[] hist = new Histogram[conns];
      String[] failure = new String[1];
      CountDownLatch done = new CountDownLatch(conns);
      // Every thread waits for the last one to start: a thread that ran at once would
      // take the CPU from the one starting the rest.
      CountDownLatch go = new CountDownLatch(1);
      for (int i = 0; i < conns; ++i) {
        final int k = i;
        final Socket s = sockets.get(i);
        hist[k] = new Histogram(HIGHEST_US, 2);
        Thread t = new Thread(() -> {
          try {
            InputStream in = s.getInputStream();
            OutputStream out = s.getOutputStream();
            byte[] buf = new byte[Frames.HEADER + size];
            go.await();
            while (!stop.get()) {
              long t0 = System.nanoTime();
              if (!Frames.roundTrip(in, out, buf, size)) throw new IOException("closed");
              ++totals[k];
              if (measuring.get()) {
                hist[k].recordValue(Math.min(HIGHEST_US, (System.nanoTime() - t0) / 1000));
                ++counts[k];
              }
            }
          } catch (IOException e) {
            failure[0] = e.toString();
          } catch (InterruptedException e) {
            failure[0] = "interrupted";
          } finally {
            done.countDown();
          }
        }, "load");
        t.setDaemon(true);
        t.start();
      }
      go.countDown();
      Thread.sleep(warmMs);
      long t0 = System.nanoTime();
      measuring.set(true);
      Thread.sleep(measureMs);
      measuring.set(false);
      long secsNs = System.nanoTime() - t0;
      stop.set(true);
      done.await();
      if (failure[0] != null) return "error " + failure[0];
      long total = 0;
      long fewest = Long.MAX_VALUE;
      Histogram merged = new Histogram(HIGHEST_US, 2);
      for (int i = 0; i < conns; ++i) {
        total += counts[i];
        all += totals[i];
        fewest = Math.min(fewest, counts[i]);
        merged.add(hist[i]);
      }
      double share = total == 0 ? 0 : fewest / (total / (double) conns);
      return String.format(Locale.ROOT, "%.1f %d %.3f %d", total / (secsNs / 1e9),
          merged.getValueAtPercentile(99.0), share, all);
    } finally {
      for (Socket s : sockets) s.close();
    }
  }

  /**
   * The idle flood: a working client doing a 64-byte round trip every WORKER_PAUSE_MS, then
   * {@code n} connections opened and left idle, each watched until the server closes it (an end
   * of stream or a reset), at most the idle limit plus IDLE_GRACE_MS after the last one opened.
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
    try (Socket ws = new Socket(to.getAddress(), port)) {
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
