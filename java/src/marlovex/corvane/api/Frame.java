package marlovex.corvane.api;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Objects;

/**
 * One message as it travels: the payload and the frame's {@code comp} code (a signed byte).
 *
 * <p>Ownership: a frame made with the constructor keeps a copy of the array it is given; a frame
 * that {@link ZelkConnection#receive()} or {@link ZelkClient#receive()} returns owns the array the
 * library made for that frame alone, which nothing else refers to, so it is kept as it is, not
 * copied. Either way {@link #payload()} returns a copy, so nothing outside the frame can change
 * it.
 *
 * <p>Thread-safety: immutable.
 *
 * @param payload the message bytes (a copy is kept, and {@link #payload()} returns a copy)
 * @param comp the frame's code, -128..127
 */
public record Frame(byte[] payload, int comp) {
  /** The longest payload the libraries send; longer ones are refused unsent. */
  public static final int MAX_SEND_LENGTH = 65536;

  /** The longest payload the libraries receive (the send limit plus one header's room). */
  public static final int MAX_RECEIVE_LENGTH = 65544;

  /**
   * Makes a frame of a copy of {@code payload}.
   *
   * @param payload the message bytes
   * @param comp the frame's code, -128..127
   * @throws IllegalArgumentException when {@code comp} lies outside -128..127
   * @throws NullPointerException when {@code payload} is null
   */
  public Frame {
    Objects.requireNonNull(payload, "payload");
    if (comp < Byte.MIN_VALUE || comp > Byte.MAX_VALUE) {
      throw new IllegalArgumentException("comp " + comp + " outside -128..127");
    }
    if (ADOPTING.get() != payload) payload = payload.clone();
  }

  // The array adopt() hands the constructor on this thread, which the constructor then keeps
  // without copying; null otherwise. (A record's every constructor runs the canonical one.)
  private static final ThreadLocal<byte[]> ADOPTING = new ThreadLocal<>();

  /**
   * A frame that takes {@code owned} as its payload without copying it: for arrays that nothing
   * else refers to (the library's, made for one frame).
   */
  static Frame adopt(byte[] owned, int comp) {
    ADOPTING.set(owned);
    try {
      return new Frame(owned, comp);
    } finally {
      ADOPTING.set(null);
    }
  }

  /** @return a copy of the payload */
  @Override
  public byte[] payload() {
    return payload.clone();
  }

  /** @return the payload's length in bytes */
  public int length() {
    return payload.length;
  }

  /** @return the payload decoded as UTF-8 (malformed bytes replaced) */
  public String text() {
    return new String(payload, StandardCharsets.UTF_8);
  }

  /** Equal when the payloads hold the same bytes and the codes match. */
  @Override
  public boolean equals(Object o) {
    return o instanceof Frame f && f.comp == comp && Arrays.equals(f.payload, payload);
  }

  @Override
  public int hashCode() {
    return 31 * Arrays.hashCode(payload) + comp;
  }

  @Override
  public String toString() {
    return "Frame[" + payload.length + " bytes, comp " + comp + "]";
  }
}
