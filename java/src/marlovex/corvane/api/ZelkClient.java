package marlovex.corvane.api;

import java.lang.ref.Cleaner;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;
import marlovex.corvane.zelkTcpCli;

/**
 * A framed TCP client with a time limit on every operation: the connect, and each send and
 * receive after it, is aborted by the library's watchdog when it outlives the limit.
 *
 * <pre>{@code
 * try (ZelkClient c = ZelkClient.connect("127.0.0.1", 7000, 5, Duration.ofSeconds(30))) {
 *   c.send("hello".getBytes(StandardCharsets.UTF_8));
 *   Frame answer = c.receive();
 * }
 * }</pre>
 *
 * <p>Thread-safety: {@link #send}, {@link #receive()} and {@link #comp()} are used by one thread at
 * a time (a second thread calling while one is inside gets an {@link IllegalStateException});
 * different clients may be used by different threads at once. {@link #close()} may be called from
 * any thread at any time: a thread blocked in a call then gets a {@link ClosedException}.
 */
public final class ZelkClient implements AutoCloseable {
  /** The shortest time limit the library keeps; shorter ones are refused here. */
  public static final Duration MIN_TIME_LIMIT = Duration.ofSeconds(30);

  /** The longest host name, in bytes of US-ASCII, the library resolves. */
  public static final int MAX_HOST_LENGTH = 64;

  private final State state;
  private final Cleaner.Cleanable cleanable;
  private final ReentrantLock inUse = new ReentrantLock();

  private static final class State implements Runnable {
    final int handle;
    final AtomicBoolean closed = new AtomicBoolean();

    State(int handle) {
      this.handle = handle;
    }

    @Override
    public void run() {
      // jnClTerm alone: it closes the connection too, and wakes a thread inside a call with
      // the record, which jnClClose, meant for the record's own thread, does not.
      if (closed.compareAndSet(false, true)) zelkTcpCli.jnClTerm(handle);
    }
  }

  private ZelkClient(int handle) {
    this.state = new State(handle);
    this.cleanable = Natives.CLEANER.register(this, state);
  }

  /**
   * Resolves {@code host} and connects to {@code port}: up to seven attempts one second apart, so
   * a server that is not there costs about seven seconds. Frames sent carry {@code comp}.
   *
   * @param host the server's name or dotted address (US-ASCII, at most {@link #MAX_HOST_LENGTH}
   *     bytes)
   * @param port the server's port, 0..65535
   * @param comp the code sent frames carry, -128..127 (the low 8 bits go on the wire)
   * @param timeLimit the limit for the connect and for every later send and receive; at least
   *     {@link #MIN_TIME_LIMIT}, whole seconds (rounded up)
   * @throws HostNotFoundException when the name did not resolve or was refused
   * @throws ConnectFailedException when no attempt connected
   * @throws TimeLimitException when the connect outlived the limit
   * @throws ZelkException when no client record could be made
   * @throws IllegalArgumentException for a port outside 0..65535, a comp outside -128..127, or a
   *     limit under {@link #MIN_TIME_LIMIT} (the library would silently make it 180 s)
   * @return the connected client; close it when done
   */
  public static ZelkClient connect(String host, int port, int comp, Duration timeLimit)
      throws ZelkException {
    if (port < 0 || port > 0xffff) throw new IllegalArgumentException("port " + port + " outside 0..65535");
    if (comp < Byte.MIN_VALUE || comp > Byte.MAX_VALUE) {
      throw new IllegalArgumentException("comp " + comp + " outside -128..127");
    }
    if (timeLimit.compareTo(MIN_TIME_LIMIT) < 0) {
      throw new IllegalArgumentException("time limit " + timeLimit + " under " + MIN_TIME_LIMIT);
    }
    long seconds = timeLimit.toSeconds() + (timeLimit.toNanosPart() > 0 ? 1 : 0);
    if (seconds > Integer.MAX_VALUE / 1000) {
      throw new IllegalArgumentException("time limit " + timeLimit + " too long");
    }
    byte[] name = host.getBytes(StandardCharsets.US_ASCII);
    long mark = ErrorLog.CLIENT.mark();
    int h = zelkTcpCli.jnClInit(comp);
    if (h == 0) throw new ZelkException("connect: no client record could be made", null);
    ZelkClient c = new ZelkClient(h);
    try {
      if (name.length == 0 || name.length > MAX_HOST_LENGTH || host.indexOf('\0') >= 0
          || zelkTcpCli.jnClGetAddr(h, name) != 0) {
        throw new HostNotFoundException("connect: host " + host + " not found",
            ErrorLog.find(ErrorLog.CLIENT.since(mark), "invalid host name"));
      }
      if (zelkTcpCli.jnClConnect(h, port, (int) seconds) != 0) {
        var lines = ErrorLog.CLIENT.since(mark);
        String timeOut = ErrorLog.find(lines, Failures.TIME_OUT);
        if (timeOut != null) throw new TimeLimitException("connect: the time limit passed", timeOut);
        throw new ConnectFailedException("connect: " + host + ":" + port + " refused every attempt",
            ErrorLog.find(lines, "tcpConnect(" + host));
      }
      return c;
    } catch (ZelkException | RuntimeException e) {
      c.close();
      throw e;
    }
  }

  private void enter(String what) throws ClosedException {
    if (!inUse.tryLock()) {
      throw new IllegalStateException(what + ": the client is in use by another thread");
    }
    if (state.closed.get()) {
      inUse.unlock();
      throw new ClosedException(what + ": the client is closed", null);
    }
  }

  /**
   * Sends {@code payload} as one frame carrying {@link #comp()}. Blocks until handed to the
   * system, at most the time limit.
   *
   * @param payload the message, 0 to {@link Frame#MAX_SEND_LENGTH} bytes
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws TimeLimitException when the send outlived the time limit
   * @throws PeerClosedException when the send failed
   * @throws ClosedException when closed before or during the send
   */
  public void send(byte[] payload) throws ZelkException {
    enter("send");
    try {
      long mark = ErrorLog.CLIENT.mark();
      int rc = zelkTcpCli.jnClSend(state.handle, payload, payload.length);
      if (rc == -2) {
        throw new LengthRefusedException("send: " + payload.length + " bytes, more than "
            + Frame.MAX_SEND_LENGTH, null);
      }
      if (rc != 0) throw Failures.transfer("send", ErrorLog.CLIENT.since(mark), state.closed.get());
    } finally {
      inUse.unlock();
    }
  }

  /**
   * Waits for one frame, at most the time limit. The frame's {@code comp} becomes {@link
   * #comp()}.
   *
   * @return the frame received
   * @throws TimeLimitException when no whole frame came within the time limit
   * @throws PeerClosedException when the server closed or reset the connection
   * @throws InvalidFrameException when the server sent an invalid length
   * @throws ClosedException when closed before or during the receive
   */
  public Frame receive() throws ZelkException {
    enter("receive");
    try {
      long mark = ErrorLog.CLIENT.mark();
      byte[] payload = zelkTcpCli.jnClRecv(state.handle);
      if (payload == null) {
        throw Failures.transfer("receive", ErrorLog.CLIENT.since(mark), state.closed.get());
      }
      return new Frame(payload, zelkTcpCli.jnClGetComp(state.handle));
    } finally {
      inUse.unlock();
    }
  }

  /**
   * @return the code frames sent now carry: the one given to {@link #connect} until a frame is
   *     received, then that frame's, -128..127
   */
  public int comp() {
    return (byte) zelkTcpCli.jnClGetComp(state.handle);
  }

  /** @return whether {@link #close()} was called */
  public boolean isClosed() {
    return state.closed.get();
  }

  /**
   * Closes the connection and frees the record. Idempotent; any thread; wakes a thread blocked in
   * a call on this client.
   */
  @Override
  public void close() {
    cleanable.clean();
  }
}
