package marlovex.corvane.api;

import java.nio.ByteBuffer;
import java.util.Objects;
import marlovex.corvane.zelkTcpSvr;

/**
 * One client's connection to a {@link ZelkServer}: wait for a frame, receive it, answer it. Every
 * answer carries the {@code comp} of the frame last received. There is no time limit on the server
 * side: a receive waits until a frame comes or the connection ends.
 *
 * <p>Without garbage: {@link #receive(byte[])}, {@link #receive(byte[], int, int)} and {@link
 * #receive(ByteBuffer)} receive into the caller's memory and return the length, {@link #comp()}
 * then giving the frame's code without another call into the library; {@link #send(byte[], int,
 * int)} and {@link #send(ByteBuffer)} send from it. With a direct buffer the system copies the
 * payload straight into or out of it. A frame longer than the room given throws {@link
 * FrameTooLargeException} and is kept for the next receive.
 *
 * <p>Thread-safety: {@link #awaitData()}, the receives, the sends and {@link #comp()} are used by
 * one thread at a time (a second thread calling while one is inside gets an {@link
 * IllegalStateException}); different connections may be served by different threads at once.
 * {@link #close()} may be called from any thread at any time: a thread blocked in a call on the
 * connection then gets a {@link ClosedException}.
 */
public final class ZelkConnection implements AutoCloseable {
  private final RecordGuard guard;
  // The comp of the frame last received; written and read inside the guard.
  private int comp;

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
      comp = zelkTcpSvr.jnSvGetComp(guard.handle());
      // The library made the array for this frame alone: the frame takes it as it is.
      return Frame.adopt(payload, comp);
    } finally {
      guard.leave();
    }
  }

  /**
   * Receives one frame's payload into {@code into} from its start, waiting for it without a time
   * limit, in one call into the library (the wait for data, the receive and the {@code comp}
   * together). {@link #comp()} then gives the frame's code.
   *
   * @param into where the payload goes
   * @return the payload's length, 1 to {@link Frame#MAX_RECEIVE_LENGTH}
   * @throws FrameTooLargeException when the frame is longer than {@code into}: nothing copied, the
   *     frame kept for the next receive
   * @throws PeerClosedException when the client closed or reset the connection
   * @throws InvalidFrameException when the client sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws ZelkException for any other failure; after any failure but {@link
   *     FrameTooLargeException}, close the connection
   * @throws NullPointerException when {@code into} is null
   */
  public int receive(byte[] into) throws ZelkException {
    return receive(Objects.requireNonNull(into, "into"), 0, into.length);
  }

  /**
   * Receives one frame's payload into {@code into[offset .. offset + room)}; otherwise as {@link
   * #receive(byte[])}.
   *
   * @param into where the payload goes
   * @param offset the first byte of {@code into} to write
   * @param room how many bytes from {@code offset} may be written
   * @return the payload's length, 1 to {@link Frame#MAX_RECEIVE_LENGTH}
   * @throws FrameTooLargeException when the frame is longer than {@code room}: nothing copied,
   *     the frame kept for the next receive
   * @throws PeerClosedException when the client closed or reset the connection
   * @throws InvalidFrameException when the client sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws ZelkException for any other failure
   * @throws NullPointerException when {@code into} is null
   * @throws IndexOutOfBoundsException when the slice lies outside {@code into}
   */
  public int receive(byte[] into, int offset, int room) throws ZelkException {
    CallerMemory.checkSlice(into, offset, room);
    guard.enter("receive");
    try {
      return received(zelkTcpSvr.jnSvRecvInto(guard.handle(), into, offset, room), room);
    } finally {
      guard.leave();
    }
  }

  /**
   * Receives one frame's payload into {@code into} at its position, with its remaining bytes as
   * the room, and advances the position by the length; otherwise as {@link #receive(byte[])}. A
   * direct buffer gets the payload straight from the system; a heap buffer through its array.
   *
   * @param into where the payload goes
   * @return the payload's length, 1 to {@link Frame#MAX_RECEIVE_LENGTH}
   * @throws FrameTooLargeException when the frame is longer than the remaining room: nothing
   *     copied, the position unchanged, the frame kept for the next receive
   * @throws PeerClosedException when the client closed or reset the connection
   * @throws InvalidFrameException when the client sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws ZelkException for any other failure
   * @throws NullPointerException when {@code into} is null
   * @throws java.nio.ReadOnlyBufferException when {@code into} is read-only
   */
  public int receive(ByteBuffer into) throws ZelkException {
    CallerMemory.checkWritable(into);
    guard.enter("receive");
    try {
      int n = received(CallerMemory.receive(CallerMemory.Natives.SERVER, guard.handle(), into),
          into.remaining());
      into.position(into.position() + n);
      return n;
    } finally {
      guard.leave();
    }
  }

  // A receive's packed result: the length, the comp kept; a kept frame or a failure thrown.
  private int received(long r, int room) throws ZelkException {
    if (r < 0) throw failure("receive");
    int n = CallerMemory.length(r, "receive", room);
    comp = CallerMemory.comp(r);
    return n;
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
   * Sends {@code payload[offset .. offset + length)} as one frame; otherwise as {@link
   * #send(byte[])}.
   *
   * @param payload the array holding the message
   * @param offset the message's first byte
   * @param length the message's length, 0 to {@link Frame#MAX_SEND_LENGTH}
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws PeerClosedException when the send failed (the client went away)
   * @throws ClosedException when closed before or during the send
   * @throws NullPointerException when {@code payload} is null
   * @throws IndexOutOfBoundsException when the slice lies outside {@code payload}
   */
  public void send(byte[] payload, int offset, int length) throws ZelkException {
    CallerMemory.checkSlice(payload, offset, length);
    guard.enter("send");
    try {
      sent(zelkTcpSvr.jnSvSendFrom(guard.handle(), payload, offset, length), length);
    } finally {
      guard.leave();
    }
  }

  /**
   * Sends the remaining bytes of {@code payload}, from its position, as one frame and advances
   * the position to its limit; otherwise as {@link #send(byte[])}. A direct buffer's bytes go to
   * the system straight from its memory, header and payload in one send.
   *
   * @param payload the message, 0 to {@link Frame#MAX_SEND_LENGTH} remaining bytes
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent,
   *     the position unchanged
   * @throws PeerClosedException when the send failed (the client went away)
   * @throws ClosedException when closed before or during the send
   * @throws NullPointerException when {@code payload} is null
   */
  public void send(ByteBuffer payload) throws ZelkException {
    Objects.requireNonNull(payload, "payload");
    guard.enter("send");
    try {
      int length = payload.remaining();
      sent(CallerMemory.send(CallerMemory.Natives.SERVER, guard.handle(), payload), length);
      payload.position(payload.position() + length);
    } finally {
      guard.leave();
    }
  }

  private void sent(int rc, int length) throws ZelkException {
    if (rc == CallerMemory.LENGTH_REFUSED) throw CallerMemory.tooLong(length);
    if (rc != 0) throw failure("send");
  }

  /**
   * Answered here, without a call into the library.
   *
   * @return the {@code comp} of the frame last received, -128..127; 0 before the first and once
   *     closed
   * @throws IllegalStateException when another thread is inside a call on this connection
   */
  public int comp() {
    guard.enterAny("comp");
    try {
      return guard.isClosed() ? 0 : comp;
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
