package marlovex.corvane.api;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.Objects;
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
 * <p>Without garbage: {@link #receive(byte[])}, {@link #receive(byte[], int, int)} and {@link
 * #receive(ByteBuffer)} receive into the caller's memory and return the length, {@link #comp()}
 * then giving the frame's code without another call into the library; {@link #send(byte[], int,
 * int)} and {@link #send(ByteBuffer)} send from it. With a direct buffer the system copies the
 * payload straight into or out of it. Each runs under the time limit. A frame longer than the
 * room given throws {@link FrameTooLargeException} and is kept for the next receive.
 *
 * <p>Thread-safety: the sends, the receives and {@link #comp()} are used by one thread at
 * a time (a second thread calling while one is inside gets an {@link IllegalStateException});
 * different clients may be used by different threads at once. {@link #close()} may be called from
 * any thread at any time: a thread blocked in a call then gets a {@link ClosedException}.
 */
public final class ZelkClient implements AutoCloseable {
  /** The shortest time limit the library keeps; shorter ones are refused here. */
  public static final Duration MIN_TIME_LIMIT = Duration.ofSeconds(30);

  /** The longest host name, in bytes of US-ASCII, the library resolves. */
  public static final int MAX_HOST_LENGTH = 64;

  // jnClTerm alone ends the record: it closes the connection too, and wakes a thread inside a
  // call with the record, which jnClClose, meant for the record's own thread, does not.
  private final RecordGuard guard;
  // The code frames sent carry (the record's, as a byte): the one given to connect, then the comp
  // of the frame last received. Written and read inside the guard.
  private int comp;

  private ZelkClient(int handle, int comp) {
    this.guard = new RecordGuard(this, handle, zelkTcpCli::jnClTerm, "client");
    this.comp = (byte) comp;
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
   * @throws HostNotFoundException when the name did not resolve (its cause an {@link
   *     java.net.UnknownHostException}) or was refused
   * @throws ConnectFailedException when no attempt connected (its cause a {@link
   *     java.net.ConnectException} with the last attempt's error)
   * @throws TimeLimitException when the connect outlived the limit (its cause a {@link
   *     java.net.SocketTimeoutException})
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
    int h = zelkTcpCli.jnClInit(comp);
    if (h == 0) throw Failures.clientRecord(NativeFailure.Library.CLIENT.last(0));
    ZelkClient c = new ZelkClient(h, comp);
    try {
      if (name.length == 0 || name.length > MAX_HOST_LENGTH || host.indexOf('\0') >= 0) {
        throw Failures.resolve(host, new NativeFailure(NativeFailure.Library.CLIENT,
            NativeFailure.NONE, 0, null));
      }
      if (zelkTcpCli.jnClGetAddr(h, name) != 0) {
        throw Failures.resolve(host, NativeFailure.Library.CLIENT.last(h));
      }
      if (zelkTcpCli.jnClConnect(h, port, (int) seconds) != 0) {
        throw Failures.connect(host, port, NativeFailure.Library.CLIENT.last(h));
      }
      return c;
    } catch (ZelkException | RuntimeException e) {
      c.close();
      throw e;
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
    guard.enter("send");
    try {
      int rc = zelkTcpCli.jnClSend(guard.handle(), payload, payload.length);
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
    guard.enter("receive");
    try {
      byte[] payload = zelkTcpCli.jnClRecv(guard.handle());
      if (payload == null) throw failure("receive");
      comp = (byte) zelkTcpCli.jnClGetComp(guard.handle());
      // The library made the array for this frame alone: the frame takes it as it is.
      return Frame.adopt(payload, comp);
    } finally {
      guard.leave();
    }
  }

  /**
   * Receives one frame's payload into {@code into} from its start, at most the time limit, in one
   * call into the library. The frame's {@code comp} becomes {@link #comp()}.
   *
   * @param into where the payload goes
   * @return the payload's length, 1 to {@link Frame#MAX_RECEIVE_LENGTH}
   * @throws FrameTooLargeException when the frame is longer than {@code into}: nothing copied, the
   *     frame kept for the next receive
   * @throws TimeLimitException when no whole frame came within the time limit
   * @throws PeerClosedException when the server closed or reset the connection
   * @throws InvalidFrameException when the server sent an invalid length
   * @throws ClosedException when closed before or during the receive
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
   * @throws TimeLimitException when no whole frame came within the time limit
   * @throws PeerClosedException when the server closed or reset the connection
   * @throws InvalidFrameException when the server sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws NullPointerException when {@code into} is null
   * @throws IndexOutOfBoundsException when the slice lies outside {@code into}
   */
  public int receive(byte[] into, int offset, int room) throws ZelkException {
    CallerMemory.checkSlice(into, offset, room);
    guard.enter("receive");
    try {
      return received(zelkTcpCli.jnClRecvInto(guard.handle(), into, offset, room), room);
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
   * @throws TimeLimitException when no whole frame came within the time limit
   * @throws PeerClosedException when the server closed or reset the connection
   * @throws InvalidFrameException when the server sent an invalid length
   * @throws ClosedException when closed before or during the receive
   * @throws NullPointerException when {@code into} is null
   * @throws java.nio.ReadOnlyBufferException when {@code into} is read-only
   */
  public int receive(ByteBuffer into) throws ZelkException {
    CallerMemory.checkWritable(into);
    guard.enter("receive");
    try {
      int n = received(CallerMemory.receive(CallerMemory.Natives.CLIENT, guard.handle(), into),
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
   * Sends {@code payload[offset .. offset + length)} as one frame; otherwise as {@link
   * #send(byte[])}.
   *
   * @param payload the array holding the message
   * @param offset the message's first byte
   * @param length the message's length, 0 to {@link Frame#MAX_SEND_LENGTH}
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws TimeLimitException when the send outlived the time limit
   * @throws PeerClosedException when the send failed
   * @throws ClosedException when closed before or during the send
   * @throws NullPointerException when {@code payload} is null
   * @throws IndexOutOfBoundsException when the slice lies outside {@code payload}
   */
  public void send(byte[] payload, int offset, int length) throws ZelkException {
    CallerMemory.checkSlice(payload, offset, length);
    guard.enter("send");
    try {
      sent(zelkTcpCli.jnClSendFrom(guard.handle(), payload, offset, length), length);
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
   * @throws TimeLimitException when the send outlived the time limit
   * @throws PeerClosedException when the send failed
   * @throws ClosedException when closed before or during the send
   * @throws NullPointerException when {@code payload} is null
   */
  public void send(ByteBuffer payload) throws ZelkException {
    Objects.requireNonNull(payload, "payload");
    guard.enter("send");
    try {
      int length = payload.remaining();
      sent(CallerMemory.send(CallerMemory.Natives.CLIENT, guard.handle(), payload), length);
      payload.position(payload.position() + length);
    } finally {
      guard.leave();
    }
  }

  private void sent(int rc, int length) throws ZelkException {
    if (rc == CallerMemory.LENGTH_REFUSED) throw CallerMemory.tooLong(length);
    if (rc != 0) throw failure("send");
  }

  // The failure the call just made left in the record; the caller is inside the guard.
  private ZelkException failure(String what) {
    return Failures.transfer(what, NativeFailure.Library.CLIENT.last(guard.handle()),
        guard.isClosed());
  }

  /**
   * Answered here, without a call into the library.
   *
   * @return the code frames sent now carry: the one given to {@link #connect} until a frame is
   *     received, then that frame's, -128..127; 0 once closed
   * @throws IllegalStateException when another thread is inside a call on this client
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
   * Closes the connection and frees the record. Idempotent; any thread; wakes a thread blocked in
   * a call on this client.
   */
  @Override
  public void close() {
    guard.close();
  }
}
