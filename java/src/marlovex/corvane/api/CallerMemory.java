package marlovex.corvane.api;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.Objects;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;

/**
 * The receives into and sends from the caller's memory that {@link ZelkConnection} and {@link
 * ZelkClient} share: the arguments checked here, before the native call (so the library's
 * refusals, -2 and -3, never come back), the buffer's position moved after it, and the packed
 * receive result read. The caller holds the record's guard.
 */
final class CallerMemory {
  private CallerMemory() {}

  /** The two libraries' natives for the caller's memory. */
  enum Natives {
    SERVER {
      @Override
      long recvInto(int h, byte[] into, int offset, int room) {
        return zelkTcpSvr.jnSvRecvInto(h, into, offset, room);
      }

      @Override
      long recvDirect(int h, ByteBuffer into, int offset, int room) {
        return zelkTcpSvr.jnSvRecvDirect(h, into, offset, room);
      }

      @Override
      int sendFrom(int h, byte[] from, int offset, int length) {
        return zelkTcpSvr.jnSvSendFrom(h, from, offset, length);
      }

      @Override
      int sendDirect(int h, ByteBuffer from, int offset, int length) {
        return zelkTcpSvr.jnSvSendDirect(h, from, offset, length);
      }
    },
    CLIENT {
      @Override
      long recvInto(int h, byte[] into, int offset, int room) {
        return zelkTcpCli.jnClRecvInto(h, into, offset, room);
      }

      @Override
      long recvDirect(int h, ByteBuffer into, int offset, int room) {
        return zelkTcpCli.jnClRecvDirect(h, into, offset, room);
      }

      @Override
      int sendFrom(int h, byte[] from, int offset, int length) {
        return zelkTcpCli.jnClSendFrom(h, from, offset, length);
      }

      @Override
      int sendDirect(int h, ByteBuffer from, int offset, int length) {
        return zelkTcpCli.jnClSendDirect(h, from, offset, length);
      }
    };

    abstract long recvInto(int h, byte[] into, int offset, int room);

    abstract long recvDirect(int h, ByteBuffer into, int offset, int room);

    abstract int sendFrom(int h, byte[] from, int offset, int length);

    abstract int sendDirect(int h, ByteBuffer from, int offset, int length);
  }

  /** Receive result bit: the frame was longer than the room and is kept. */
  static final long KEPT = zelkTcpSvr.RECV_KEPT;

  /** Send results beside 0 and -1. */
  static final int LENGTH_REFUSED = -2;

  /**
   * Checks a slice of an array before anything reaches the library.
   *
   * @throws NullPointerException when {@code array} is null
   * @throws IndexOutOfBoundsException when the slice lies outside it
   */
  static void checkSlice(byte[] array, int offset, int count) {
    Objects.checkFromIndexSize(offset, count, Objects.requireNonNull(array, "array").length);
  }

  /** Checks that a receive may write into {@code into}. */
  static void checkWritable(ByteBuffer into) {
    Objects.requireNonNull(into, "into");
    if (into.isReadOnly()) throw new ReadOnlyBufferException();
  }

  /**
   * Receives into the buffer's remaining room at its position (direct: straight into its memory;
   * heap: into its array); the raw packed result. The position is not moved here.
   */
  static long receive(Natives n, int handle, ByteBuffer into) {
    int at = into.position();
    int room = into.remaining();
    if (into.isDirect()) return n.recvDirect(handle, into, at, room);
    return n.recvInto(handle, into.array(), into.arrayOffset() + at, room);
  }

  /**
   * The length of a frame received; a kept frame, a refusal or a failure (-1: {@code failed} is
   * null then, and the caller asks the record why) are thrown.
   */
  static int length(long r, String what, int room) throws ZelkException {
    if (r >= 0 && (r & KEPT) != 0) {
      int length = (int) r;
      throw new FrameTooLargeException(what + ": a frame of " + length
          + " bytes is longer than the room of " + room + " bytes; it is kept for the next receive",
          length);
    }
    return (int) r;
  }

  /** The comp byte of a frame received. */
  static int comp(long r) {
    return (byte) (r >>> 32);
  }

  /**
   * Sends the buffer's remaining bytes from its position (direct: from its memory, not copied;
   * heap: from its array; a read-only heap buffer, whose array is hidden, through a copy); the raw
   * result. The position is not moved here.
   */
  static int send(Natives n, int handle, ByteBuffer payload) {
    int at = payload.position();
    int length = payload.remaining();
    if (payload.isDirect()) return n.sendDirect(handle, payload, at, length);
    if (payload.hasArray()) return n.sendFrom(handle, payload.array(), payload.arrayOffset() + at, length);
    byte[] copy = new byte[length];
    payload.duplicate().get(copy);
    return n.sendFrom(handle, copy, 0, length);
  }

  /** The refusal of a payload longer than {@link Frame#MAX_SEND_LENGTH}. */
  static LengthRefusedException tooLong(int length) {
    return new LengthRefusedException("send: " + length + " bytes, more than "
        + Frame.MAX_SEND_LENGTH, null);
  }
}
