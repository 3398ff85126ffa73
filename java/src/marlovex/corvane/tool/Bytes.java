package marlovex.corvane.tool;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

/** Messages as the tool shows and reads them: text when they are text, hex otherwise. */
final class Bytes {
  private static final char[] HEX = "0123456789abcdef".toCharArray();

  private Bytes() {}

  /** The bytes as UTF-8 text, or null when they are not text a terminal shows as such. */
  static String asText(byte[] b) {
    CharBuffer chars;
    try {
      chars =
          StandardCharsets.UTF_8
              .newDecoder()
              .onMalformedInput(CodingErrorAction.REPORT)
              .onUnmappableCharacter(CodingErrorAction.REPORT)
              .decode(ByteBuffer.wrap(b));
    } catch (CharacterCodingException e) {
      return null;
    }
    for (int i = 0; i < chars.length(); i++) {
      char c = chars.charAt(i);
      if (Character.isISOControl(c) && c != '\n' && c != '\r' && c != '\t') return null;
    }
    return chars.toString();
  }

  /** Lower-case hex, a blank between bytes. */
  static String hex(byte[] b, int from, int count) {
    StringBuilder s = new StringBuilder(count * 3);
    for (int i = from; i < from + count; i++) {
      if (i > from) s.append(' ');
      s.append(HEX[(b[i] >> 4) & 0xF]).append(HEX[b[i] & 0xF]);
    }
    return s.toString();
  }

  /** A short, one-line view: quoted text with escapes, or the first bytes in hex. */
  static String preview(byte[] b, int maxChars) {
    if (b.length == 0) return "(empty)";
    String text = asText(b);
    if (text != null) {
      StringBuilder s = new StringBuilder("\"");
      int n = Math.min(text.length(), maxChars);
      for (int i = 0; i < n; i++) {
        char c = text.charAt(i);
        switch (c) {
          case '\n' -> s.append("\\n");
          case '\r' -> s.append("\\r");
          case '\t' -> s.append("\\t");
          case '"' -> s.append("\\\"");
          case '\\' -> s.append("\\\\");
          default -> s.append(c);
        }
      }
      s.append('"');
      if (n < text.length()) s.append("...");
      return s.toString();
    }
    int n = Math.min(b.length, Math.max(1, maxChars / 3));
    return "hex " + hex(b, 0, n) + (n < b.length ? " ..." : "");
  }

  /** Hex digits, optionally separated by blanks or colons, as bytes. */
  static byte[] parseHex(String s) throws UsageError {
    StringBuilder digits = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (Character.isWhitespace(c) || c == ':') continue;
      if (Character.digit(c, 16) < 0) throw new UsageError("--hex: '" + c + "' is not a hex digit");
      digits.append(c);
    }
    if (digits.length() % 2 != 0) throw new UsageError("--hex: odd number of hex digits");
    byte[] b = new byte[digits.length() / 2];
    for (int i = 0; i < b.length; i++) {
      b[i] =
          (byte)
              ((Character.digit(digits.charAt(2 * i), 16) << 4)
                  | Character.digit(digits.charAt(2 * i + 1), 16));
    }
    return b;
  }
}
