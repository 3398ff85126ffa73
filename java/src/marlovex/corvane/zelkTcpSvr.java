package marlovex.corvane;

/**
 * The framed TCP server: listen on a port, accept connections, wait for a message, receive it
 * with its {@code comp} code, answer it, close. Every method is a thin call into the native
 * library {@code zelkSvr}; handles are plain {@code int}s, 0 meaning "none".
 *
 * <p>A frame on the wire is an 8-byte header (payload length, little-endian 32-bit; the {@code
 * comp} byte; three reserved bytes) followed by the payload. An answer carries the {@code comp} of
 * the last frame received on its connection. Failures are also written to {@code svrError.log} in
 * the process's current directory.
 */
public final class zelkTcpSvr {
  static {
    NativeLoader.load("zelkSvr");
  }

  private zelkTcpSvr() {}

  /**
   * Starts the socket library and listens on all local IPv4 interfaces. Only the low 16 bits of
   * {@code port} are bound; a port that cannot be bound is tried three times, two seconds apart.
   *
   * @param port the TCP port to listen on
   * @return the listener handle; 0 on failure
   */
  public static native int jnSvInit(int port);

  /**
   * Waits for a client on the listener and takes its connection.
   *
   * @param listener the listener handle
   * @return the connection handle, also when the accept failed (every later call on it fails
   *     until {@link #jnSvClose} frees it); 0 when no connection record could be made
   */
  public static native int jnSvAccept(int listener);

  /**
   * Waits, without a time limit, until the connection has data to read.
   *
   * @param connection the connection handle
   * @return 0 when data can be read; -1 on failure
   */
  public static native int jnSvSelect(int connection);

  /**
   * Receives one whole frame.
   *
   * @param connection the connection handle
   * @return its payload, 1 to 65544 bytes; null on failure or for an unknown handle
   */
  public static native byte[] jnSvRecv(int connection);

  /**
   * The {@code comp} code of the last frame received on the connection.
   *
   * @param connection the connection handle
   * @return -128 to 127; 0 before the first frame
   */
  public static native int jnSvGetComp(int connection);

  /**
   * Sends the first {@code length} bytes of {@code message} as one frame carrying the
   * connection's {@code comp}.
   *
   * @param connection the connection handle
   * @param message the payload
   * @param length how many bytes of {@code message} to send, 0 to 65536
   * @return 0 when the whole frame was sent; -1 for an unknown handle, a null or short array, or a
   *     failed send; -2 when {@code length} is negative or greater than 65536
   */
  public static native int jnSvSend(int connection, byte[] message, int length);

  /**
   * Closes the connection (half-close, then a graceful close) and frees its handle.
   *
   * @param connection the connection handle
   * @return 0 always
   */
  public static native int jnSvClose(int connection);

  /**
   * Stops listening, frees the listener handle and ends one start-up of the socket library. A
   * thread waiting in {@link #jnSvAccept} on this listener returns with a connection handle on
   * which every call fails.
   *
   * @param listener the listener handle
   * @return 0 always
   */
  public static native int jnSvTerm(int listener);

  // ------------------------------------------------------ failure causes --

  /**
   * The last failure kept for a connection: the step that failed (one code per message of {@code
   * svrError.log}) in the high 32 bits, the system's error number in the low 32 bits (0 when no
   * error lies behind it). Each of {@link #jnSvSelect}, {@link #jnSvRecv} and {@link #jnSvSend}
   * forgets the earlier failure when it starts, so after a failed call this is that call's.
   * Handle 0 gives the calling thread's last failure of a call that kept it in no connection:
   * {@link #jnSvInit}, and {@link #jnSvAccept} (whose failure the connection it returns keeps
   * too).
   *
   * @param connection the connection handle, or 0 for the calling thread's
   * @return the step and error packed, 0 when none is kept or the handle is unknown
   */
  public static native long jnSvLastFailure(int connection);

  /**
   * The log line that the failure {@link #jnSvLastFailure} gives wrote, as written (time stamp,
   * message, number), without its line end.
   *
   * @param connection as for {@link #jnSvLastFailure}
   * @return the line's bytes, null when no failure is kept
   */
  public static native byte[] jnSvFailureLine(int connection);

  /**
   * The system's text for an error number as the failures of this library carry them.
   *
   * @param error the error number of a kept failure
   * @return the text in the system's code page, without a line end
   */
  public static native byte[] jnSvErrorText(int error);

  // ------------------------------------------- transfers with the caller's memory --

  /** Result bit of the receives into the caller's memory: the frame was kept (see below). */
  public static final long RECV_KEPT = 1L << 40;

  /**
   * Receives one frame's payload into {@code into[offset .. offset + room)}: no new array is
   * made. It waits for the frame without a time limit, as {@link #jnSvRecv} does: this one call
   * is the wait for data, the receive and the {@code comp} together (no {@link #jnSvSelect} or
   * {@link #jnSvGetComp} before or after it).
   *
   * <p>A frame longer than {@code room} is not received: its length is taken and nothing after
   * it, the result has {@link #RECV_KEPT} set with the frame's length, and the frame stays for the
   * next receive of any kind on this connection, which continues with it (a wait for data then
   * returns at once; closing drops it). Nothing past the frame is ever read.
   *
   * @param connection the connection handle
   * @param into where the payload goes
   * @param offset the first byte of {@code into} to write
   * @param room how many bytes from {@code offset} may be written
   * @return {@code >= 0}: bits 0-31 the payload length (1 to 65544), bits 32-39 the frame's {@code
   *     comp} byte ({@code (byte) (r >>> 32)}), bit 40 {@link #RECV_KEPT} (then only the length is
   *     given and nothing was copied); -1 when the receive failed or the handle is unknown (the
   *     cause as {@link #jnSvLastFailure} gives it, as for {@link #jnSvRecv}); -2 when {@code into}
   *     is null or the slice lies outside it (nothing received, no exception)
   */
  public static native long jnSvRecvInto(int connection, byte[] into, int offset, int room);

  /**
   * Receives one frame's payload into a direct buffer's memory at {@code offset} (absolute: the
   * buffer's position and limit are neither used nor changed): the system copies the payload
   * straight into it. Otherwise as {@link #jnSvRecvInto}.
   *
   * @param connection the connection handle
   * @param into a direct buffer
   * @param offset the first byte of the buffer to write
   * @param room how many bytes from {@code offset} may be written
   * @return as {@link #jnSvRecvInto}; -2 also when {@code into} is not a direct buffer. After -1
   *     the room may hold part of the frame (the system writes it as the bytes arrive); nothing
   *     past the room is ever written
   */
  public static native long jnSvRecvDirect(
      int connection, java.nio.ByteBuffer into, int offset, int room);

  /**
   * Sends {@code from[offset .. offset + length)} as one frame carrying the {@code comp} of the
   * frame last received on the connection (as {@link #jnSvSend}).
   *
   * @param connection the connection handle
   * @param from the payload's array
   * @param offset the payload's first byte
   * @param length the payload's length, 0 to 65536
   * @return 0 when the whole frame was sent; -1 when the send failed or the handle is unknown (the
   *     cause as {@link #jnSvLastFailure} gives it); -2 when {@code length} is negative or greater
   *     than 65536; -3 when {@code from} is null or the slice lies outside it (nothing sent, no
   *     exception)
   */
  public static native int jnSvSendFrom(int connection, byte[] from, int offset, int length);

  /**
   * Sends {@code length} bytes of a direct buffer's memory from {@code offset} (absolute: the
   * buffer's position and limit are neither used nor changed) as one frame, header and payload in
   * one gathering send: the payload is not copied. Otherwise as {@link #jnSvSendFrom}.
   *
   * @param connection the connection handle
   * @param from a direct buffer
   * @param offset the payload's first byte
   * @param length the payload's length, 0 to 65536
   * @return as {@link #jnSvSendFrom}; -3 also when {@code from} is not a direct buffer
   */
  public static native int jnSvSendDirect(
      int connection, java.nio.ByteBuffer from, int offset, int length);

  // ------------------------------------------------------ the readiness set --
  // Many connections waited on together by one thread: a serve loop adds a
  // connection, a wait reports it once its next frame has come whole (the set
  // gathers it without blocking anyone), a worker receives and answers the
  // frame and adds the connection again. One report per add: the worker that
  // got the report owns the connection until it adds it again (or closes it).

  /**
   * Makes a readiness set. Both limits are off at 0 (or below).
   *
   * @param idleMs close a connection that has sent no byte of a frame for this long since it was
   *     added (one log line, reported negated by {@link #jnSvSetWait})
   * @param progressMs close a connection whose frame is not whole this long after its first byte
   *     (likewise); also the watchdog limit of the answers sent on the set's connections
   * @return the set's handle; 0 on failure (cause via {@link #jnSvLastFailure}(0))
   */
  public static native int jnSvSetInit(int idleMs, int progressMs);

  /**
   * Watches a connection for one report. The set owns it until a wait reports it: no other call
   * may use it meanwhile.
   *
   * @param set the set's handle
   * @param connection a connection handle (from {@link #jnSvAccept})
   * @return 0; -2 when the connection has no socket (a failed accept): it is closed, without a
   *     log line, and its handle is gone; -1 for an unknown handle or when it could not be watched
   *     (cause via {@link #jnSvLastFailure}(connection); the caller closes it)
   */
  public static native int jnSvSetAdd(int set, int connection);

  /**
   * Waits for reports. A positive entry is a connection whose frame has come whole (or that ended
   * or failed): receive it (the receive does not wait), answer, add it again. A negative entry is
   * a connection the set closed for a limit: forget that handle.
   *
   * @param set the set's handle
   * @param ready where the entries go, at most {@code ready.length} (and 256) of them
   * @param timeoutMs how long to wait at most; negative: no limit
   * @return the count of entries written; 0 when the time ran out, {@link #jnSvSetWake} was called
   *     or the set is being ended; -1 on failure (cause via {@link #jnSvLastFailure}(0)), for an
   *     unknown set or a null or empty array
   */
  public static native int jnSvSetWait(int set, int[] ready, int timeoutMs);

  /**
   * Ends the wait under way on the set, or the next one. Any thread.
   *
   * @param set the set's handle
   * @return 0; -1 for an unknown set or when the wake could not be sent
   */
  public static native int jnSvSetWake(int set);

  /**
   * Ends the set: a wait under way returns, and the connections still in it are closed (no log
   * lines). Connections a wait has reported are the caller's to close.
   *
   * @param set the set's handle
   * @return 0; -1 for an unknown set
   */
  public static native int jnSvSetTerm(int set);

  // ------------------------------------------- listening address and port --

  /**
   * As {@link #jnSvInit}, on one local IPv4 address: starts the socket library and listens on the
   * low 16 bits of {@code port} (0: a free port the system picks; {@link #jnSvPort} tells which)
   * at {@code bindAddress}. The bind is tried as {@link #jnSvInit} tries it (three times, two
   * seconds apart). The queue of connections not yet accepted holds up to 1024 (where
   * {@link #jnSvInit}'s holds 20; the system may hold it lower), so that a burst of clients waits
   * instead of being dropped and retried seconds later.
   *
   * @param port the port to listen on, 0 for a free one
   * @param bindAddress the address as dotted IPv4 text in US-ASCII ({@code "127.0.0.1"}: four
   *     decimal parts 0 to 255, no leading zeros, nothing else; no name is resolved); null or
   *     empty for every local IPv4 address, as {@link #jnSvInit}
   * @return the listener handle, or 0 on failure: any text that is not such an address is refused
   *     before anything is started, with its own line in {@code svrError.log} and its cause for
   *     {@link #jnSvLastFailure}(0)
   */
  public static native int jnSvInitAt(int port, byte[] bindAddress);

  /**
   * The port a listener is bound to: the one the system picked for port 0, else the one asked
   * for.
   *
   * @param listener the listener handle
   * @return the port, 1 to 65535; -1 for an unknown handle or when the system could not say
   */
  public static native int jnSvPort(int listener);

  // ---------------------------------------------------------- the log directory --

  /**
   * The directory this library writes {@code svrError.log} to: the one it read when it loaded (the
   * system property {@code zelk.log.dir}, else the environment variable {@code ZELK_LOG_DIR}).
   *
   * @return the directory in UTF-8; empty for the process's current directory
   */
  public static native byte[] jnSvLogDir();

  /**
   * Whether this library can write its log now, checked by this call: the directory of {@link
   * #jnSvLogDir} exists, is a directory and lets this process create files.
   *
   * @return 0 when it can; else the system's error number that says why not (missing, not a
   *     directory, not writable, or a name too long for a path), whose text {@link
   *     #jnSvErrorText} gives
   */
  public static native int jnSvLogDirError();
}
