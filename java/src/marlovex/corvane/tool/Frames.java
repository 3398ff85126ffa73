package marlovex.corvane.tool;

import java.util.Base64;

/**
 * How send and serve show a frame for inspection: a hex dump with the wire's offsets and the
 * header's fields named, or one JSON object. The library hands over the payload and the comp
 * byte only, so the header is rebuilt from them; its three reserved bytes are not reported by the
 * library and are shown as "--". Stateless and thread-safe.
 */
final class Frames {
  /** Bytes of the frame header on the wire: length (4, little-endian), comp (1), reserved (3). */
  static final int HEADER_BYTES = 8;

  /** Bytes per row of a hex dump. */
  static final int ROW = 16;

  private Frames() {}

  /**
   * A hex dump of one frame, ending with a line end: a title line, the header row (offset 0) with
   * its fields (length, comp, reserved) named, then the payload in rows of 16 bytes at their
   * offsets in the frame, each with its printable ASCII.
   */
  static String hexdump(String title, byte[] payload, int comp) {
    StringBuilder s = new StringBuilder();
    s.append(title).append('\n');
    int n = payload.length;
    String header =
        String.format(
            "%02x %02x %02x %02x %02x -- -- --",
            n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, (n >>> 24) & 0xFF, comp & 0xFF);
    s.append(
        String.format(
            "%08x  %-49s header: length %d, comp %d, reserved -- (not reported)%n",
            0, header, n, comp));
    for (int row = 0; row < n; row += ROW) {
      int count = Math.min(ROW, n - row);
      StringBuilder hex = new StringBuilder();
      StringBuilder ascii = new StringBuilder();
      for (int i = 0; i < count; i++) {
        int b = payload[row + i] & 0xFF;
        if (i == 8) hex.append(' ');
        hex.append(String.format("%02x ", b));
        ascii.append(b >= 0x20 && b < 0x7F ? (char) b : '.');
      }
      s.append(String.format("%08x  %-49s |%s|%n", HEADER_BYTES + row, hex, ascii));
    }
    return s.toString();
  }

  /**
   * One frame as one JSON object on one line: the given leading members (already-encoded
   * "name":value pairs), then length, comp, and the payload as "text" (when it is UTF-8 text) or
   * "base64".
   */
  static String json(String leading, byte[] payload, int comp) {
    StringBuilder s = new StringBuilder("{");
    if (!leading.isEmpty()) s.append(leading).append(',');
    s.append("\"length\":").append(payload.length).append(",\"comp\":").append(comp).append(',');
    String text = Bytes.asText(payload);
    if (text != null) {
      s.append("\"text\":").append(Json.quote(text));
    } else {
      s.append("\"base64\":\"").append(Base64.getEncoder().encodeToString(payload)).append('"');
    }
    return s.append('}').toString();
  }
}
