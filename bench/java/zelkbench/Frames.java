package zelkbench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/** The frame on the wire: an 8-byte header, its first 4 bytes the payload length, little-endian. */
final class Frames {
  static final int HEADER = 8;

  private Frames() {}

  static int lengthOf(byte[] h) {
    return (h[0] & 0xFF) | (h[1] & 0xFF) << 8 | (h[2] & 0xFF) << 16 | (h[3] & 0xFF) << 24;
  }

  static void putLength(byte[] h, int len) {
    h[0] = (byte) len;
    h[1] = (byte) (len >>> 8);
    h[2] = (byte) (len >>> 16);
    h[3] = (byte) (len >>> 24);
  }

  /** Sends one SIZE-byte frame from buf and reads the answer back into it; false on a close. */
  static boolean roundTrip(InputStream in, OutputStream out, byte[] buf, int size)
      throws IOException {
    putLength(buf, size);
    out.write(buf, 0, HEADER + size);
    return readFrame(in, buf, size);
  }

  /** Reads one frame of SIZE payload bytes into buf; false on a close or another length. */
  static boolean readFrame(InputStream in, byte[] buf, int size) throws IOException {
    int len = HEADER + size;
    int off = 0;
    while (off < len) {
      int n = in.read(buf, off, len - off);
      if (n < 0) return false;
      off += n;
    }
    return lengthOf(buf) == size;
  }
}
