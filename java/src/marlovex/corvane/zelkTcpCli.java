package marlovex.corvane;

/**
 * Framed TCP client backed by the native library {@code zelkCli}.
 *
 * <p>A handle names one client record; 0 means no record. A record is used by one thread at a
 * time. Failures detected in the library are also written to {@code cliError.log} in the current
 * directory.
 */
public final class zelkTcpCli {
  static {
    NativeLoader.load("zelkCli");
  }

  private zelkTcpCli() {}

  /**
   * Creates a client record whose frames carry the low 8 bits of {@code comp}; empties the
   * library's host cache.
   *
   * @param comp the code every frame sent carries until a frame is received
   * @return the handle, or 0 when the socket library did not start or no record was allocated
   */
  public static native int jnClInit(int comp);

  /**
   * Resolves the server's host name (the bytes up to the first zero, at most 64 of them, in an
   * array of at most 65) through the host cache or the system's resolver.
   *
   * @param handle the client record
   * @param host the name or dotted address, US-ASCII
   * @return 0 when the record's address was set; -1 when the name did not resolve or was refused
   */
  public static native int jnClGetAddr(int handle, byte[] host);

  /**
   * Connects to the resolved address on the low 16 bits of {@code port}: up to seven attempts one
   * second apart. A limit under 30 seconds becomes 180 seconds; it also bounds every later send
   * and receive on the record.
   *
   * @param handle the client record, its address resolved
   * @param port the server's port
   * @param seconds the time limit of the connect and of every later send and receive
   * @return 0 when connected; -1 when not
   */
  public static native int jnClConnect(int handle, int port, int seconds);

  /**
   * Sends the first {@code length} bytes of {@code data} as one frame.
   *
   * @param handle the connected client record
   * @param data the payload
   * @param length how many bytes of {@code data} to send, 0 to 65536
   * @return 0 when sent whole; -1 for an unknown handle, a missing or short array or a failed
   *     send; -2 when {@code length} is negative or above 65536
   */
  public static native int jnClSend(int handle, byte[] data, int length);

  /**
   * Waits for one frame and returns its payload (1 to 65544 bytes); the frame's code becomes the
   * record's {@code comp}.
   *
   * @param handle the connected client record
   * @return the payload, or null for an unknown handle or any failure
   */
  public static native byte[] jnClRecv(int handle);

  /**
   * The record's {@code comp}.
   *
   * @param handle the client record
   * @return the value given to {@link #jnClInit} until a frame is received, then that frame's code
   *     as a signed byte (0 for an unknown handle)
   */
  public static native int jnClGetComp(int handle);

  /**
   * Closes the connection; the record stays and may be connected again.
   *
   * @param handle the client record
   * @return 0
   */
  public static native int jnClClose(int handle);

  /**
   * Frees the record (closing its connection if any) and ends one use of the socket library,
   * also for a handle of 0. The handle must not be used again.
   *
   * @param handle the client record, or 0
   * @return 0
   */
  public static native int jnClTerm(int handle);

  // ------------------------------------------------------ failure causes --

  /**
   * The last failure kept for a record: the step that failed (one code per message of {@code
   * cliError.log}) in the high 32 bits, the system's error number in the low 32 bits (0 when no
   * error lies behind it). Each of {@link #jnClGetAddr}, {@link #jnClConnect}, {@link #jnClSend}
   * and {@link #jnClRecv} forgets the earlier failure when it starts, so after a failed call this
   * is that call's; when the watchdog aborted the call, it is the time-out. Handle 0 gives the
   * calling thread's last failure of {@link #jnClInit}.
   *
   * @param handle the client handle, or 0 for the calling thread's
   * @return the step and error packed, 0 when none is kept or the handle is unknown
   */
  public static native long jnClLastFailure(int handle);

  /**
   * The log line that the failure {@link #jnClLastFailure} gives wrote, as written (time stamp,
   * message, number), without its line end.
   *
   * @param handle as for {@link #jnClLastFailure}
   * @return the line's bytes, null when no failure is kept
   */
  public static native byte[] jnClFailureLine(int handle);

  /**
   * The system's text for an error number as the failures of this library carry them.
   *
   * @param error the error number of a kept failure
   * @return the text in the system's code page, without a line end
   */
  public static native byte[] jnClErrorText(int error);

  // ------------------------------------------- transfers with the caller's memory --

  /** Result bit of the receives into the caller's memory: the frame was kept (see below). */
  public static final long RECV_KEPT = 1L << 40;

  /**
   * Receives one frame's payload into {@code into[offset .. offset + room)}: no new array is
   * made. It runs under the client's time limit, as {@link #jnClRecv} does: the watchdog ends it.
   *
   * <p>A frame longer than {@code room} is not received: its length is taken and nothing after
   * it, the result has {@link #RECV_KEPT} set with the frame's length, and the frame stays for the
   * next receive of any kind on this client, which continues with it (closing drops it). Nothing
   * past the frame is ever read.
   *
   * @param handle the client handle
   * @param into where the payload goes
   * @param offset the first byte of {@code into} to write
   * @param room how many bytes from {@code offset} may be written
   * @return {@code >= 0}: bits 0-31 the payload length (1 to 65544), bits 32-39 the frame's {@code
   *     comp} byte ({@code (byte) (r >>> 32)}), bit 40 {@link #RECV_KEPT} (then only the length is
   *     given and nothing was copied); -1 when the receive failed or the handle is unknown (the
   *     cause as {@link #jnClLastFailure} gives it, as for {@link #jnClRecv}); -2 when {@code into}
   *     is null or the slice lies outside it (nothing received, no exception)
   */
  public static native long jnClRecvInto(int handle, byte[] into, int offset, int room);

  /**
   * Receives one frame's payload into a direct buffer's memory at {@code offset} (absolute: the
   * buffer's position and limit are neither used nor changed): the system copies the payload
   * straight into it. Otherwise as {@link #jnClRecvInto}.
   *
   * @param handle the client handle
   * @param into a direct buffer
   * @param offset the first byte of the buffer to write
   * @param room how many bytes from {@code offset} may be written
   * @return as {@link #jnClRecvInto}; -2 also when {@code into} is not a direct buffer. After -1
   *     the room may hold part of the frame (the system writes it as the bytes arrive); nothing
   *     past the room is ever written
   */
  public static native long jnClRecvDirect(
      int handle, java.nio.ByteBuffer into, int offset, int room);

  /**
   * Sends {@code from[offset .. offset + length)} as one frame carrying the {@code comp} the
   * client's record holds (as {@link #jnClSend}).
   *
   * @param handle the client handle
   * @param from the payload's array
   * @param offset the payload's first byte
   * @param length the payload's length, 0 to 65536
   * @return 0 when the whole frame was sent; -1 when the send failed or the handle is unknown (the
   *     cause as {@link #jnClLastFailure} gives it); -2 when {@code length} is negative or greater
   *     than 65536; -3 when {@code from} is null or the slice lies outside it (nothing sent, no
   *     exception)
   */
  public static native int jnClSendFrom(int handle, byte[] from, int offset, int length);

  /**
   * Sends {@code length} bytes of a direct buffer's memory from {@code offset} (absolute: the
   * buffer's position and limit are neither used nor changed) as one frame, header and payload in
   * one gathering send: the payload is not copied. Otherwise as {@link #jnClSendFrom}.
   *
   * @param handle the client handle
   * @param from a direct buffer
   * @param offset the payload's first byte
   * @param length the payload's length, 0 to 65536
   * @return as {@link #jnClSendFrom}; -3 also when {@code from} is not a direct buffer
   */
  public static native int jnClSendDirect(
      int handle, java.nio.ByteBuffer from, int offset, int length);

  // ----------------------------------------------------- connection limits --

  /**
   * As {@link #jnClConnect} with the connection's own limits: connects to the resolved address on
   * the low 16 bits of {@code port} in up to {@code attempts} attempts, {@code pauseMs}
   * milliseconds apart (no pause after the last), under a time limit of {@code limitMs}
   * milliseconds as it is (no minimum, no 180-second default) that also bounds every later send
   * and receive on the record.
   *
   * @param handle the client record, its address resolved
   * @param port the server's port
   * @param limitMs the time limit in milliseconds, at least 1
   * @param attempts how many connects to try, at least 1
   * @param pauseMs the pause after a failed attempt, at least 0
   * @return 0 when connected; -1 when not (its cause as for {@link #jnClConnect}); -2 when an
   *     argument is out of range: nothing was tried
   */
  public static native int jnClConnectWith(
      int handle, int port, int limitMs, int attempts, int pauseMs);

  // ---------------------------------------------------------- the log directory --

  /**
   * The directory this library writes {@code cliError.log} to: the one it read when it loaded (the
   * system property {@code zelk.log.dir}, else the environment variable {@code ZELK_LOG_DIR}).
   *
   * @return the directory in UTF-8; empty for the process's current directory
   */
  public static native byte[] jnClLogDir();

  /**
   * Whether this library can write its log now, checked by this call: the directory of {@link
   * #jnClLogDir} exists, is a directory and lets this process create files.
   *
   * @return 0 when it can; else the system's error number that says why not (missing, not a
   *     directory, not writable, or a name too long for a path), whose text {@link
   *     #jnClErrorText} gives
   */
  public static native int jnClLogDirError();
}
