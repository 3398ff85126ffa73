package marlovex.corvane.api;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The frame a serve loop hands its handler ({@link ZelkHandler}): a view of the worker's own
 * receive buffer, valid only until the handler returns. Nothing is copied to make it; a handler
 * that keeps the frame beyond its call takes a copy ({@link #bytes()}, {@link #toFrame()}).
 *
 * <pre>{@code
 * (request, reply) -> reply.send(request.payload())   // an echo: no copy, no garbage
 * }</pre>
 *
 * <p>Used by the worker serving the frame only; the same object (and the same buffer) serves that
 * worker's next frame.
 */
public final class ZelkRequest {
  private final byte[] buffer;
  private final ByteBuffer view;
  private int length;
  private int comp;

  ZelkRequest() {
    buffer = new byte[Frame.MAX_RECEIVE_LENGTH];
    view = ByteBuffer.wrap(buffer);
  }

  /** The worker's buffer, which the next frame is received into. */
  byte[] buffer() {
    return buffer;
  }

  /** Makes this the frame of {@code length} bytes just received into the buffer. */
  void set(int length, int comp) {
    this.length = length;
    this.comp = comp;
  }

  /** @return the payload's length, 1 to {@link Frame#MAX_RECEIVE_LENGTH} bytes */
  public int length() {
    return length;
  }

  /** @return the frame's {@code comp}, -128..127 */
  public int comp() {
    return comp;
  }

  /**
   * The payload without a copy: position 0, limit {@link #length()}, over the worker's buffer.
   * Each call rewinds and returns the same buffer. Valid until the handler returns; writing into it
   * changes nothing but this view.
   *
   * @return the payload as a buffer ready to read or to pass to {@link ZelkReply#send(ByteBuffer)}
   */
  public ByteBuffer payload() {
    view.clear().limit(length);
    return view;
  }

  /** @return a copy of the payload, the caller's to keep */
  public byte[] bytes() {
    return Arrays.copyOf(buffer, length);
  }

  /** @return the payload decoded as UTF-8 (malformed bytes replaced) */
  public String text() {
    return new String(buffer, 0, length, StandardCharsets.UTF_8);
  }

  /** @return a frame holding a copy of the payload and the comp, the caller's to keep */
  public Frame toFrame() {
    return Frame.adopt(bytes(), comp);
  }

  @Override
  public String toString() {
    return "ZelkRequest[" + length + " bytes, comp " + comp + "]";
  }
}
