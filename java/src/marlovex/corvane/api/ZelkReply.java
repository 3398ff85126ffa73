package marlovex.corvane.api;

import marlovex.corvane.zelkTcpSvr;

/**
 * The way back to the connection a frame came on, given to a {@link ZelkHandler} for the length of
 * one call: every answer carries the {@code comp} of that frame. Used by the handler's thread
 * only, and only until the handler returns.
 */
public final class ZelkReply {
  private final int handle;
  private final int comp;
  private final long id;

  ZelkReply(int handle, int comp, long id) {
    this.handle = handle;
    this.comp = comp;
    this.id = id;
  }

  /**
   * Sends {@code payload} as one frame on the connection. Blocks until the frame is handed to the
   * system (with a progress limit set, at most about that long).
   *
   * @param payload the answer, 0 to {@link Frame#MAX_SEND_LENGTH} bytes
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws ZelkException when the send failed (the client went away); the connection is then
   *     closed once the handler returns
   */
  public void send(byte[] payload) throws ZelkException {
    send(payload, 0, payload.length);
  }

  /**
   * Sends {@code length} bytes of {@code payload} from {@code offset} as one frame.
   *
   * @param payload holds the answer
   * @param offset where the answer starts
   * @param length the answer's length, 0 to {@link Frame#MAX_SEND_LENGTH}
   * @throws IndexOutOfBoundsException when the slice lies outside {@code payload}
   * @throws LengthRefusedException when longer than {@link Frame#MAX_SEND_LENGTH}; nothing sent
   * @throws ZelkException when the send failed
   */
  public void send(byte[] payload, int offset, int length) throws ZelkException {
    java.util.Objects.checkFromIndexSize(offset, length, payload.length);
    if (length > Frame.MAX_SEND_LENGTH) {
      throw new LengthRefusedException(
          "send: " + length + " bytes, more than " + Frame.MAX_SEND_LENGTH, null);
    }
    int rc = zelkTcpSvr.jnSvSendFrom(handle, payload, offset, length);
    if (rc != 0) {
      throw Failures.transfer("send", NativeFailure.Library.SERVER.last(handle), false);
    }
  }

  /** @return the {@code comp} of the frame being answered, -128..127 */
  public int comp() {
    return comp;
  }

  /**
   * @return the connection's number in its serve loop: 1 for the first connection accepted, and
   *     so on; for telling connections apart in logs and per-connection state
   */
  public long connection() {
    return id;
  }
}
