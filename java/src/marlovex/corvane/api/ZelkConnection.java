package marlovex.corvane.api;

import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;
import marlovex.corvane.zelkTcpSvr;

/**
 * One client's connection to a {@link ZelkServer}: wait for a frame, receive it, answer it. Every
 * answer carries the {@code comp} of the frame last received. There is no time limit on the server
 * side: a receive waits until a frame comes or the connection ends.
 *
 * <p>Thread-safety: {@link #awaitData()}, {@link #receive()} and {@link #send} are used by one
 * thread at a time (a second thread calling while one is inside gets an {@link
 * IllegalStateException}); different connections may be served by different threads at once.
 * {@link #close()} may be called from any thread at any time: a thread blocked in a call on the
 * connection then gets a {@link ClosedException}.
 */
public final class ZelkConnection implements AutoCloseable {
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
      if (closed.compareAndSet(false, true)) zelkTcpSvr.jnSvClose(handle);
    }
  }

  ZelkConnection(int handle) {
    this.state = new State(handle);
    this.cleanable = Natives.CLEANER.register(this, state);
  }

  private void enter(String what) throws ClosedException {
    if (!inUse.tryLock()) {
      throw new IllegalStateException(what + ": the connection is in use by another thread");
    }
    if (state.closed.get()) {
      inUse.unlock();
      throw new ClosedException(what + ": the connection is closed", null);
    }
  }

  /**
   * Waits, without a time limit, until the connection has data to read (or has ended: then the
   * following {@link #receive()} says how).
   *
   * @throws ClosedException when closed before or during the wait
   * @throws ZelkException when the wait failed
   */
  public void awaitData() throws ZelkException {
    enter("awaitData");
    try {
      long mark = ErrorLog.SERVER.mark();
      if (zelkTcpSvr.jnSvSelect(state.handle) != 0) {
        throw Failures.transfer("awaitData", ErrorLog.SERVER.since(mark), state.closed.get());
      }
    } finally {
      inUse.unlock();
    }
  }

  /**
   * Receives one whole frame, waiting for it without a time limit.
   *
   * @return the frame, 1 to {@link Frame#MAX_RECEIVE_LENGTH} bytes, with its {@code comp}
   * @throws PeerClosedException when the client closed or reset the connection
   * @throws InvalidFrameException when the client sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws ZelkException for any other failure; after any failure, close the connection
   */
  public Frame receive() throws ZelkException {
    enter("receive");
    try {
      long mark = ErrorLog.SERVER.mark();
      byte[] payload = zelkTcpSvr.jnSvRecv(state.handle);
      if (payload == null) {
        throw Failures.transfer("receive", ErrorLog.SERVER.since(mark), state.closed.get());
      }
      return new Frame(payload, zelkTcpSvr.jnSvGetComp(state.handle));
    } finally {
      inUse.unlock();
    }
  }

  /**
   * Sends {@code payload} as one frame carrying the {@code comp} of the frame last received (0
   * before the first). Blocks until the frame is handed to the system.
   *
   * @param payload the message, 0 to {@link Frame#MAX_SEND_LENGTH} bytes
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws PeerClosedException when the send failed (the client went away)
   * @throws ClosedException when closed before or during the send
   */
  public void send(byte[] payload) throws ZelkException {
    enter("send");
    try {
      long mark = ErrorLog.SERVER.mark();
      int rc = zelkTcpSvr.jnSvSend(state.handle, payload, payload.length);
      if (rc == -2) {
        throw new LengthRefusedException("send: " + payload.length + " bytes, more than "
            + Frame.MAX_SEND_LENGTH, null);
      }
      if (rc != 0) throw Failures.transfer("send", ErrorLog.SERVER.since(mark), state.closed.get());
    } finally {
      inUse.unlock();
    }
  }

  /** @return the {@code comp} of the frame last received, -128..127; 0 before the first */
  public int comp() {
    return zelkTcpSvr.jnSvGetComp(state.handle);
  }

  /** @return whether {@link #close()} was called */
  public boolean isClosed() {
    return state.closed.get();
  }

  /**
   * Closes the connection (half-close, then close) and frees its record. Idempotent; any thread;
   * wakes a thread blocked in a call on this connection.
   */
  @Override
  public void close() {
    cleanable.clean();
  }
}
