package marlovex.corvane.api;

import java.time.Duration;
import java.util.Arrays;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import marlovex.corvane.zelkTcpSvr;

/**
 * The serve loop behind {@link ZelkServer#serve}. Three kinds of thread: the acceptor takes each
 * client's connection and adds it to the library's readiness set; the poller waits on the set and
 * hands each connection whose frame has come whole to a worker; a worker receives the frame (the
 * set has gathered it: the receive does not wait), runs the handler and adds the connection to the
 * set again. The receive goes into a buffer of the worker's own. The set reports a connection once per add, so a connection is owned by at most one
 * thread at a time: the set, the poller's hand-over, or one worker.
 *
 * <p>Stop: the listener is ended (waking the accept), the poller is woken and leaves, the set is
 * ended (closing the connections waiting in it, without log lines), the frames in flight are let
 * finish up to the grace, and the connections still in flight then are closed.
 */
final class ServeLoop implements ZelkService {
  private static final System.Logger LOG = System.getLogger(ZelkServer.class.getName());
  private static final int READY_ROOM = 256;
  private static final int POLL_MS = 1000;
  private static final long PAUSE_MS = 100;
  private static final long JOIN_MS = 5000;
  // Each worker's receive buffer, room for the longest frame.
  private static final ThreadLocal<byte[]> BUFFER =
      ThreadLocal.withInitial(() -> new byte[Frame.MAX_RECEIVE_LENGTH]);

  private final ZelkServer server;
  private final ZelkHandler handler;
  private final ServeOptions options;
  private final int set;
  private final Executor executor;
  private final ExecutorService ownPool; // null when the user gave the executor
  // Connections handed to a worker, by handle: whoever removes one closes it or adds it again.
  private final Map<Integer, Long> inFlight = new ConcurrentHashMap<>();
  // Every connection the loop holds, by handle, with its number.
  private final Map<Integer, Long> numbers = new ConcurrentHashMap<>();
  private final AtomicLong accepted = new AtomicLong();
  private final AtomicBoolean stopping = new AtomicBoolean();
  private final CountDownLatch stopped = new CountDownLatch(1);
  private final Object flightLock = new Object();
  private final Thread acceptor;
  private final Thread poller;

  private ServeLoop(ZelkServer server, ZelkHandler handler, ServeOptions options, int set) {
    this.server = server;
    this.handler = handler;
    this.options = options;
    this.set = set;
    if (options.executor() != null) {
      this.executor = options.executor();
      this.ownPool = null;
    } else {
      AtomicInteger n = new AtomicInteger();
      ThreadPoolExecutor pool = new ThreadPoolExecutor(options.workers(), options.workers(), 60,
          TimeUnit.SECONDS, new LinkedBlockingQueue<>(), r -> {
            Thread t = new Thread(r, "zelk-serve-worker-" + n.incrementAndGet());
            t.setDaemon(true);
            return t;
          });
      this.executor = pool;
      this.ownPool = pool;
    }
    this.acceptor = new Thread(this::acceptLoop, "zelk-serve-accept");
    this.poller = new Thread(this::pollLoop, "zelk-serve-poll");
  }

  static ServeLoop start(ZelkServer server, ZelkHandler handler, ServeOptions options)
      throws ZelkException {
    int set = zelkTcpSvr.jnSvSetInit(options.idleMs(), options.progressMs());
    if (set == 0) {
      NativeFailure f = NativeFailure.Library.SERVER.last(0);
      throw new ZelkException("serve: no readiness set could be made" + f.reason(), f.line());
    }
    ServeLoop loop = new ServeLoop(server, handler, options, set);
    loop.acceptor.start();
    loop.poller.start();
    return loop;
  }

  // ------------------------------------------------------------------ threads --

  private void acceptLoop() {
    int listener = server.listenerHandle();
    while (!stopping.get()) {
      int c = zelkTcpSvr.jnSvAccept(listener);
      if (c == 0) {
        if (stopping.get() || server.isClosed()) break;
        NativeFailure f = NativeFailure.Library.SERVER.last(0);
        LOG.log(System.Logger.Level.WARNING, "serve: no connection record or handle" + f.reason());
        pause();
        continue;
      }
      NativeFailure f = NativeFailure.Library.SERVER.last(c);
      if (f.is(NativeFailure.ACCEPT)) {
        // No connection: the set drops the handle without a line (the accept had its own,
        // unless the stop ended it).
        zelkTcpSvr.jnSvSetAdd(set, c);
        if (stopping.get() || server.isClosed()) break;
        LOG.log(System.Logger.Level.WARNING, "serve: " + f.line());
        pause();
        continue;
      }
      long number = accepted.incrementAndGet();
      numbers.put(c, number);
      ServeOptions.ConnectionListener l = options.connectionListener();
      if (l != null) l.opened(number);
      if (zelkTcpSvr.jnSvSetAdd(set, c) != 0) {
        close(c, Failures.transfer("serve", NativeFailure.Library.SERVER.last(c), false));
      }
    }
  }

  private void pollLoop() {
    int[] ready = new int[READY_ROOM];
    while (!stopping.get()) {
      int n = zelkTcpSvr.jnSvSetWait(set, ready, POLL_MS);
      if (n < 0) {
        if (stopping.get()) break;
        NativeFailure f = NativeFailure.Library.SERVER.last(0);
        LOG.log(System.Logger.Level.WARNING, "serve: the wait failed: " + f.line());
        pause();
        continue;
      }
      for (int i = 0; i < n; i++) {
        int h = ready[i];
        if (h < 0) {
          // Closed by a limit: the library has logged it.
          forget(-h, new TimeLimitException("serve: closed by the idle or progress limit", null,
              null));
        } else if (stopping.get()) {
          close(h, null); // whole, but not yet in flight: the stop closes it
        } else {
          dispatch(h);
        }
      }
    }
  }

  private void dispatch(int h) {
    inFlight.put(h, numbers.getOrDefault(h, 0L));
    try {
      executor.execute(() -> serveFrame(h));
    } catch (RejectedExecutionException e) {
      if (inFlight.remove(h) != null) close(h, e);
      LOG.log(System.Logger.Level.WARNING, "serve: the executor refused a frame; connection closed",
          e);
    }
  }

  /** One frame on a worker: receive it, run the handler, add the connection back. */
  private void serveFrame(int h) {
    Throwable cause = null;
    try {
      if (!inFlight.containsKey(h)) return; // closed by the stop meanwhile
      // Into the worker's own buffer, which holds any frame: one crossing, no wait (the set
      // gathered the frame), no array made by the library.
      byte[] buffer = BUFFER.get();
      long r = zelkTcpSvr.jnSvRecvInto(h, buffer, 0, buffer.length);
      if (r < 0) {
        // The client closed or sent an invalid frame: closed below.
        cause = Failures.transfer("receive", NativeFailure.Library.SERVER.last(h), false);
        return;
      }
      Frame request = Frame.adopt(Arrays.copyOf(buffer, (int) r), (byte) (r >>> 32));
      long number = numbers.getOrDefault(h, 0L);
      try {
        handler.handle(request, new ZelkReply(h, request.comp(), number));
      } catch (Throwable t) {
        cause = t;
        if (inFlight.containsKey(h)) report(request, number, t);
        if (t instanceof Error e && !(t instanceof StackOverflowError)) throw e;
      }
    } finally {
      finish(h, cause);
    }
  }

  private void finish(int h, Throwable cause) {
    if (inFlight.remove(h) != null) {
      if (cause != null || stopping.get()) {
        close(h, cause);
      } else if (zelkTcpSvr.jnSvSetAdd(set, h) != 0) {
        close(h, Failures.transfer("serve", NativeFailure.Library.SERVER.last(h), false));
      }
    }
    synchronized (flightLock) {
      flightLock.notifyAll();
    }
  }

  private void report(Frame request, long number, Throwable t) {
    LOG.log(System.Logger.Level.WARNING,
        "serve: the handler failed on connection " + number + "; connection closed", t);
    ServeOptions.FailureListener l = options.failureListener();
    if (l == null) return;
    try {
      l.handlerFailed(request, number, t);
    } catch (RuntimeException e) {
      LOG.log(System.Logger.Level.WARNING, "serve: the failure listener failed", e);
    }
  }

  private void close(int h, Throwable cause) {
    zelkTcpSvr.jnSvClose(h);
    forget(h, cause);
  }

  /** The connection is gone: out of the table, and its listener told. */
  private void forget(int h, Throwable cause) {
    Long number = numbers.remove(h);
    ServeOptions.ConnectionListener l = options.connectionListener();
    if (number == null || l == null) return;
    try {
      l.closed(number, cause);
    } catch (RuntimeException e) {
      LOG.log(System.Logger.Level.WARNING, "serve: the connection listener failed", e);
    }
  }

  private static void pause() {
    try {
      Thread.sleep(PAUSE_MS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  // --------------------------------------------------------------------- stop --

  @Override
  public void close() {
    if (!stopping.compareAndSet(false, true)) {
      try {
        stopped.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      return;
    }
    try {
      server.close(); // ends the listener: the accept wakes
      zelkTcpSvr.jnSvSetWake(set);
      join(acceptor);
      join(poller);
      // The connections waiting in the set (not in flight) are closed now, without lines.
      zelkTcpSvr.jnSvSetTerm(set);
      long deadline = System.nanoTime() + options.grace().toNanos();
      synchronized (flightLock) {
        long left;
        while (!inFlight.isEmpty() && (left = deadline - System.nanoTime()) > 0) {
          flightLock.wait(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
        }
      }
      for (Integer h : inFlight.keySet()) {
        if (inFlight.remove(h) != null) close(h, null); // wakes a worker blocked in a send
      }
      if (ownPool != null) {
        ownPool.shutdown();
        if (!ownPool.awaitTermination(JOIN_MS, TimeUnit.MILLISECONDS)) ownPool.shutdownNow();
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      zelkTcpSvr.jnSvSetTerm(set);
    } finally {
      // What is left was in the set, and closed with it.
      for (Integer h : numbers.keySet()) forget(h, null);
      stopped.countDown();
    }
  }

  private static void join(Thread t) throws InterruptedException {
    if (t != Thread.currentThread()) t.join(JOIN_MS);
  }

  @Override
  public boolean awaitClose(Duration limit) throws InterruptedException {
    return stopped.await(limit.toNanos(), TimeUnit.NANOSECONDS);
  }

  @Override
  public int connections() {
    return numbers.size();
  }

  @Override
  public boolean isClosed() {
    return stopping.get();
  }
}
