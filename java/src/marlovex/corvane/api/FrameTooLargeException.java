package marlovex.corvane.api;

/**
 * A frame was longer than the room the caller gave for it. Nothing of it was copied and nothing
 * of the connection was lost: the frame is kept, whole, for the next receive on the same
 * connection or client (of any kind), so make room for {@link #length()} bytes and receive again.
 * Closing the connection drops it.
 *
 * <p>Thread-safety: immutable.
 */
public class FrameTooLargeException extends ZelkException {
  private static final long serialVersionUID = 1L;

  /** The kept frame's payload length. */
  private final int length;

  /**
   * @param message what failed, in plain words
   * @param length the kept frame's payload length, 1..{@link Frame#MAX_RECEIVE_LENGTH}
   */
  public FrameTooLargeException(String message, int length) {
    super(message, null);
    this.length = length;
  }

  /** @return the kept frame's payload length: the room the next receive needs */
  public int length() {
    return length;
  }
}
