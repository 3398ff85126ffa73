package marlovex.corvane.api;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * One message as it travels: the payload and the frame's {@code comp} code (a signed byte).
 *
 * <p>Thread-safety: immutable; the payload is copied in and out.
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
    if (comp < Byte.MIN_VALUE || comp > Byte.MAX_VALUE) {
      throw new IllegalArgumentException("comp " + comp + " outside -128..127");
    }
    payload = payload.clone();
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
