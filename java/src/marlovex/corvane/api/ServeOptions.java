package marlovex.corvane.api;

import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.Executor;

/**
 * How a serve loop ({@link ZelkServer#serve(ZelkHandler, ServeOptions)}) runs: its workers, its
 * limits, its stop. Immutable; each {@code with}-style method returns a changed copy.
 *
 * <pre>{@code
 * ServeOptions o = ServeOptions.defaults().workers(4).idleLimit(Duration.ofSeconds(30));
 * }</pre>
 */
public final class ServeOptions {
  /** The default number of workers: two per processor. */
  public static final int DEFAULT_WORKERS = 2 * Runtime.getRuntime().availableProcessors();

  /** How long a stop lets frames in flight finish by default. */
  public static final Duration DEFAULT_GRACE = Duration.ofSeconds(5);

  /** Reports a handler that failed; called on the worker, after the connection was closed. */
  @FunctionalInterface
  public interface FailureListener {
    /**
     * @param request the frame the handler was given
     * @param connection the connection's number ({@link ZelkReply#connection()})
     * @param failure what the handler threw
     */
    void handlerFailed(Frame request, long connection, Throwable failure);
  }

  /**
   * Told of each connection the loop takes and gives up; called on the loop's threads, so keep it
   * short.
   */
  public interface ConnectionListener {
    /** @param connection the new connection's number ({@link ZelkReply#connection()}) */
    void opened(long connection);

    /**
     * @param connection the connection's number
     * @param cause why it was closed: the client went away or sent an invalid frame (the receive's
     *     exception), its handler failed (what the handler threw), a limit closed it ({@link
     *     TimeLimitException}); null when the loop's stop closed it
     */
    void closed(long connection, Throwable cause);
  }

  private final int workers;
  private final Executor executor;
  private final Duration idleLimit;
  private final Duration progressLimit;
  private final Duration grace;
  private final FailureListener onFailure;
  private ConnectionListener onConnection;

  private ServeOptions(int workers, Executor executor, Duration idleLimit, Duration progressLimit,
      Duration grace, FailureListener onFailure) {
    this.workers = workers;
    this.executor = executor;
    this.idleLimit = idleLimit;
    this.progressLimit = progressLimit;
    this.grace = grace;
    this.onFailure = onFailure;
  }

  private ServeOptions with(ConnectionListener l) {
    this.onConnection = l;
    return this;
  }

  /**
   * @return {@link #DEFAULT_WORKERS} workers of the loop's own, no limits, a grace of {@link
   *     #DEFAULT_GRACE}, no failure listener
   */
  public static ServeOptions defaults() {
    return new ServeOptions(DEFAULT_WORKERS, null, Duration.ZERO, Duration.ZERO, DEFAULT_GRACE, null);
  }

  /**
   * The loop's own workers. Each has a share of the connections (given out in turn as they are
   * accepted) and serves their frames itself as they come whole, with no hand-over between
   * threads: a handler that blocks holds up the other connections of its worker until it returns.
   * For handlers that block (on a database, a file, another server), give an {@link #executor}.
   *
   * @param n the loop's own workers (threads that run the handler), 1..10000; ignored when an
   *     {@link #executor} is given
   * @return a copy with that many workers
   */
  public ServeOptions workers(int n) {
    if (n < 1 || n > 10000) throw new IllegalArgumentException("workers " + n + " outside 1..10000");
    return new ServeOptions(n, executor, idleLimit, progressLimit, grace, onFailure).with(onConnection);
  }

  /**
   * @param e runs the handler calls instead of the loop's own workers (null: the loop's own): one
   *     thread of the loop waits for whole frames and hands each to {@code e}, so a handler that
   *     blocks holds up no other connection (at the cost of that hand-over per frame); the loop
   *     does not shut it down
   * @return a copy that serves on {@code e}
   */
  public ServeOptions executor(Executor e) {
    return new ServeOptions(workers, e, idleLimit, progressLimit, grace, onFailure).with(onConnection);
  }

  /**
   * @param d close a connection that sends no byte of a frame for this long (zero: never); closed
   *     by the library with one line in its log. Whole milliseconds, at most about 24 days.
   * @return a copy with that idle limit
   */
  public ServeOptions idleLimit(Duration d) {
    return new ServeOptions(workers, executor, millis("idle limit", d), progressLimit, grace,
        onFailure).with(onConnection);
  }

  /**
   * @param d close a connection whose frame is not whole this long after its first byte, or whose
   *     answer the client does not take in for this long (zero: never); closed with one line in
   *     the library's log (an answer: the watchdog's lines)
   * @return a copy with that progress limit
   */
  public ServeOptions progressLimit(Duration d) {
    return new ServeOptions(workers, executor, idleLimit, millis("progress limit", d), grace,
        onFailure).with(onConnection);
  }

  /**
   * @param d how long {@link ZelkService#close()} lets frames in flight finish before it closes
   *     their connections
   * @return a copy with that grace
   */
  public ServeOptions shutdownGrace(Duration d) {
    if (d.isNegative()) throw new IllegalArgumentException("grace " + d + " is negative");
    return new ServeOptions(workers, executor, idleLimit, progressLimit, d, onFailure).with(onConnection);
  }

  /**
   * @param l told of each handler that failed (besides the application's log); null: the log only
   * @return a copy with that listener
   */
  public ServeOptions onFailure(FailureListener l) {
    return new ServeOptions(workers, executor, idleLimit, progressLimit, grace, l).with(onConnection);
  }

  /**
   * @param l told of each connection opened and closed; null: nobody
   * @return a copy with that listener
   */
  public ServeOptions onConnection(ConnectionListener l) {
    ServeOptions o = new ServeOptions(workers, executor, idleLimit, progressLimit, grace, onFailure);
    o.onConnection = l;
    return o;
  }

  private static Duration millis(String what, Duration d) {
    Objects.requireNonNull(d, what);
    if (d.isNegative() || d.toMillis() > Integer.MAX_VALUE) {
      throw new IllegalArgumentException(what + " " + d + " outside 0..2^31-1 ms");
    }
    return d;
  }

  int workers() {
    return workers;
  }

  Executor executor() {
    return executor;
  }

  int idleMs() {
    return (int) idleLimit.toMillis();
  }

  int progressMs() {
    return (int) progressLimit.toMillis();
  }

  Duration grace() {
    return grace;
  }

  FailureListener failureListener() {
    return onFailure;
  }

  ConnectionListener connectionListener() {
    return onConnection;
  }
}
