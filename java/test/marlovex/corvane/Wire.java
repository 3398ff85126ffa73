package marlovex.corvane;

import java.io.DataInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** The frame format as a plain-socket peer in the suites speaks it. */
final class Wire {
  private Wire() {}

  /** A frame read off the wire. */
  record Frame(int length, int comp, byte[] reserved, byte[] payload) {}

  /** The 8-byte header: little-endian length, comp, three reserved bytes. */
  static byte[] header(int length, int comp, int r5, int r6, int r7) {
    return ByteBuffer.allocate(8)
        .order(ByteOrder.LITTLE_ENDIAN)
        .putInt(length)
        .put((byte) comp)
        .put((byte) r5)
        .put((byte) r6)
        .put((byte) r7)
        .array();
  }

  /** Reads one whole frame. */
  static Frame readFrame(DataInputStream in) throws IOException {
    byte[] h = new byte[8];
    in.readFully(h);
    ByteBuffer b = ByteBuffer.wrap(h).order(ByteOrder.LITTLE_ENDIAN);
    int length = b.getInt();
    int comp = b.get() & 0xFF;
    byte[] reserved = {b.get(), b.get(), b.get()};
    byte[] payload = new byte[length];
    in.readFully(payload);
    return new Frame(length, comp, reserved, payload);
  }

  /** A loopback port that nothing listens on right now. */
  static int freePort() throws IOException {
    try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return probe.getLocalPort();
    }
  }
}
