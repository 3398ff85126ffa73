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

  // ------------------------------------------- listening address and port --

  /**
   * As {@link #jnSvInit}, on one local IPv4 address: starts the socket library and listens on the
   * low 16 bits of {@code port} (0: a free port the system picks; {@link #jnSvPort} tells which)
   * at {@code bindAddress}. The bind is tried as {@link #jnSvInit} tries it (three times, two
   * seconds apart).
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
}
