package marlovex.corvane.api;

import java.time.Duration;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import marlovex.corvane.zelkTcpSvr;

/**
 * The serve loop behind {@link ZelkServer#serve}. The acceptor takes each client's connection and
 * adds it to one of the library's readiness sets; a set reports a connection once its frame has
 * come whole (the set gathers it: the receive that follows does not wait), and the connection is
 * then received into a buffer of the serving thread's own, handled and added to its set again.
 *
 * <p>Two ways of serving. With the loop's own threads ({@link ServeOptions#workers}), each thread
 * has a set of its own and serves the frames of its set where it waits for them: no hand-over
 * between threads per frame, and the acceptor spreads the connections over the sets in turn. With
 * an {@link Executor} of the user's, one thread waits on one set and hands each frame to the
 * executor. A set reports a connection once per add, so a connection is owned by at most one thread
 * at a time: its set, or the one thread serving its frame.
 *
 * <p>Stop: the listener is ended (waking the accept), the sets are ended (waking their waits and
 * closing the connections waiting in them, without log lines), the frames in flight are let finish
 * up to the grace, and the connections still in flight then are closed.
 */
final class ServeLoop implements ZelkService {
  private static final System.Logger LOG = System.getLogger(ZelkServer.class.getName());
  private static final int READY_ROOM = 256;
  private static final int POLL_MS = 1000;
  private static final long PAUSE_MS = 100;
  private static final long JOIN_MS = 5000;
  // Each worker's request: its receive buffer, room for the longest frame, and its view.
  private static final ThreadLocal<ZelkRequest> REQUEST = ThreadLocal.withInitial(ZelkRequest::new);

  private final ZelkServer server;
  private final ZelkHandler handler;
  private final ServeOptions options;
  // The readiness sets: one per serving thread of the loop's own, or one for an executor.
  private final int[] sets;
  private final Executor executor; // the user's; null: each set's thread serves its frames
  // Connections handed to a worker, by handle: whoever removes one closes it or adds it again.
  private final Map<Integer, Long> inFlight = new ConcurrentHashMap<>();
  // Every connection the loop holds, by handle, with its number.
  private final Map<Integer, Long> numbers = new ConcurrentHashMap<>();
  private final AtomicLong accepted = new AtomicLong();
  private final AtomicBoolean stopping = new AtomicBoolean();
  private final CountDownLatch stopped = new CountDownLatch(1);
  private final Object flightLock = new Object();
  private final Thread acceptor;
  private final Thread[] pollers; // one per set

  private ServeLoop(ZelkServer server, ZelkHandler handler, ServeOptions options, int[] sets) {
    this.server = server;
    this.handler = handler;
    this.options = options;
    this.sets = sets;
    this.executor = options.executor();
    this.acceptor = new Thread(this::acceptLoop, "zelk-serve-accept");
    this.pollers = new Thread[sets.length];
    for (int k = 0; k < sets.length; k++) {
      final int set = sets[k];
      Thread t = new Thread(() -> pollLoop(set),
          executor == null ? "zelk-serve-worker-" + (k + 1) : "zelk-serve-poll");
      t.setDaemon(true);
      pollers[k] = t;
    }
  }

  static ServeLoop start(ZelkServer server, ZelkHandler handler, ServeOptions options)
      throws ZelkException {
    int[] sets = new int[options.executor() == null ? options.workers() : 1];
    for (int k = 0; k < sets.length; k++) {
      sets[k] = zelkTcpSvr.jnSvSetInit(options.idleMs(), options.progressMs());
      if (sets[k] == 0) {
        NativeFailure f = NativeFailure.Library.SERVER.last(0);
        for (int m = 0; m < k; m++) zelkTcpSvr.jnSvSetTerm(sets[m]);
        throw new ZelkException("serve: no readiness set could be made" + f.reason(), f.line());
      }
    }
    ServeLoop loop = new ServeLoop(server, handler, options, sets);
    loop.acceptor.start();
    for (Thread t : loop.pollers) t.start();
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
        zelkTcpSvr.jnSvSetAdd(sets[0], c);
        if (stopping.get() || server.isClosed()) break;
        LOG.log(System.Logger.Level.WARNING, "serve: " + f.line());
        pause();
        continue;
      }
      long number = accepted.incrementAndGet();
      numbers.put(c, number);
      ServeOptions.ConnectionListener l = options.connectionListener();
      if (l != null) l.opened(number);
      // The sets in turn: each serving thread gets its share of the connections.
      if (zelkTcpSvr.jnSvSetAdd(sets[(int) (number % sets.length)], c) != 0) {
        close(c, Failures.transfer("serve", NativeFailure.Library.SERVER.last(c), false));
      }
    }
  }

  private void pollLoop(int set) {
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
          dispatch(h, set);
        }
      }
    }
  }

  private void dispatch(int h, int set) {
    inFlight.put(h, numbers.getOrDefault(h, 0L));
    if (executor == null) {
      serveFrame(h, set);
      return;
    }
    try {
      executor.execute(() -> serveFrame(h, set));
    } catch (RejectedExecutionException e) {
      if (inFlight.remove(h) != null) close(h, e);
      LOG.log(System.Logger.Level.WARNING, "serve: the executor refused a frame; connection closed",
          e);
    }
  }

  /** One frame on a worker: receive it, run the handler, add the connection back. */
  private void serveFrame(int h, int set) {
    Throwable cause = null;
    try {
      if (!inFlight.containsKey(h)) return; // closed by the stop meanwhile
      // Into the worker's own buffer, which holds any frame: one crossing, no wait (the set
      // gathered the frame), no array made by the library.
      ZelkRequest request = REQUEST.get();
      byte[] buffer = request.buffer();
      long r = zelkTcpSvr.jnSvRecvInto(h, buffer, 0, buffer.length);
      if (r < 0) {
        // The client closed or sent an invalid frame: closed below.
        cause = Failures.transfer("receive", NativeFailure.Library.SERVER.last(h), false);
        return;
      }
      request.set((int) r, (byte) (r >>> 32));
      long number = numbers.getOrDefault(h, 0L);
      try {
        handler.handle(request, new ZelkReply(h, request.comp(), number));
      } catch (Throwable t) {
        cause = t;
        if (inFlight.containsKey(h)) report(request, number, t);
        if (t instanceof Error e && !(t instanceof StackOverflowError)) throw e;
      }
    } finally {
      finish(h, set, cause);
    }
  }

  private void finish(int h, int set, Throwable cause) {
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

  private void report(ZelkRequest request, long number, Throwable t) {
    LOG.log(System.Logger.Level.WARNING,
        "serve: the handler failed on connection " + number + "; connection closed", t);
    ServeOptions.FailureListener l = options.failureListener();
    if (l == null) return;
    try {
      l.handlerFailed(request.toFrame(), number, t);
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
      // The waits wake and the connections waiting in the sets (not in flight) are closed now,
      // without lines; a thread inside a wait or a frame keeps its set until it leaves.
      for (int set : sets) zelkTcpSvr.jnSvSetTerm(set);
      join(acceptor);
      long deadline = System.nanoTime() + options.grace().toNanos();
      synchronized (flightLock) {
        long left;
        while (!inFlight.isEmpty() && (left = deadline - System.nanoTime()) > 0) {
          flightLock.wait(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
        }
      }
      for (Integer h : inFlight.keySet()) {
        if (inFlight.remove(h) != null) close(h, null); // wakes a thread blocked in a send
      }
      for (Thread t : pollers) join(t);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    } finally {
      // What is left was in a set, and closed with it.
      for (Integer h : numbers.keySet()) forget(h, null);
      stopped.countDown();
    }
  }

  private static void join(Thread t) throws InterruptedException {
    if (t == Thread.currentThread()) return;
    t.join(JOIN_MS);
    if (t.isAlive()) t.interrupt(); // a handler still inside after its connection was closed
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
