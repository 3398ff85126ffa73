package marlovex.corvane.api;

import marlovex.corvane.zelkTcpSvr;

/**
 * One client's connection to a {@link ZelkServer}: wait for a frame, receive it, answer it. Every
 * answer carries the {@code comp} of the frame last received. There is no time limit on the server
 * side: a receive waits until a frame comes or the connection ends.
 *
 * <p>Thread-safety: {@link #awaitData()}, {@link #receive()}, {@link #send} and {@link #comp()}
 * are used by one thread at a time (a second thread calling while one is inside gets an {@link
 * IllegalStateException}); different connections may be served by different threads at once.
 * {@link #close()} may be called from any thread at any time: a thread blocked in a call on the
 * connection then gets a {@link ClosedException}.
 */
public final class ZelkConnection implements AutoCloseable {
  private final RecordGuard guard;

  ZelkConnection(int handle) {
    this.guard = new RecordGuard(this, handle, zelkTcpSvr::jnSvClose, "connection");
  }

  // The failure the call just made left in the record; the caller is inside the guard.
  private ZelkException failure(String what) {
    return Failures.transfer(what, NativeFailure.Library.SERVER.last(guard.handle()),
        guard.isClosed());
  }

  /**
   * Waits, without a time limit, until the connection has data to read (or has ended: then the
   * following {@link #receive()} says how).
   *
   * @throws ClosedException when closed before or during the wait
   * @throws ZelkException when the wait failed
   */
  public void awaitData() throws ZelkException {
    guard.enter("awaitData");
    try {
      if (zelkTcpSvr.jnSvSelect(guard.handle()) != 0) throw failure("awaitData");
    } finally {
      guard.leave();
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
    guard.enter("receive");
    try {
      byte[] payload = zelkTcpSvr.jnSvRecv(guard.handle());
      if (payload == null) throw failure("receive");
      return new Frame(payload, zelkTcpSvr.jnSvGetComp(guard.handle()));
    } finally {
      guard.leave();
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
    guard.enter("send");
    try {
      int rc = zelkTcpSvr.jnSvSend(guard.handle(), payload, payload.length);
      if (rc == -2) {
        throw new LengthRefusedException("send: " + payload.length + " bytes, more than "
            + Frame.MAX_SEND_LENGTH, null);
      }
      if (rc != 0) throw failure("send");
    } finally {
      guard.leave();
    }
  }

  /**
   * @return the {@code comp} of the frame last received, -128..127; 0 before the first and once
   *     closed
   * @throws IllegalStateException when another thread is inside a call on this connection
   */
  public int comp() {
    guard.enterAny("comp");
    try {
      return zelkTcpSvr.jnSvGetComp(guard.handle());
    } finally {
      guard.leave();
    }
  }

  /** @return whether {@link #close()} was called */
  public boolean isClosed() {
    return guard.isClosed();
  }

  /**
   * Closes the connection (half-close, then close) and frees its record. Idempotent; any thread;
   * wakes a thread blocked in a call on this connection.
   */
  @Override
  public void close() {
    guard.close();
  }
}
