package marlovex.corvane.dist;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

/**
 * Sends frames to an echo server ("zelk serve --echo") with the TCP segmentation under its
 * control, for the capture dissector's test: a frame split across two segments, two frames in
 * one segment, a frame longer than loopback's segment size, and a header with an invalid
 * length; then, on a second connection, a frame cut off by the sender's FIN (a header of length
 * {@value #CUT_LENGTH} and {@value #CUT_SENT} bytes of its payload, then the end of the stream).
 * Prints every frame as it crossed the wire whole, sent and received, one line each in wire
 * order: "length comp reserved payload" (hex; "-" for the invalid one, which has none), then
 * "INVALID" on the invalid frame's line. Exits 1 when an answer is not the echo expected.
 *
 * <p>Usage: CaptureSender PORT. Loopback only.
 */
public final class CaptureSender {
  /** Pause between the two halves of a split frame, so that they go out as two segments. */
  static final int SPLIT_PAUSE_MS = 300;

  /** The invalid length sent last (more than the largest payload a receiver takes, 65544). */
  static final int INVALID_LENGTH = 70000;

  /** The length the cut frame's header gives, and the bytes of its payload sent before the FIN. */
  static final int CUT_LENGTH = 100;

  static final int CUT_SENT = 20;

  /** How long the server may take to close the cut connection, in milliseconds. */
  static final int CLOSE_LIMIT_MS = 20_000;

  private final OutputStream out;
  private final DataInputStream in;
  private final PrintStream report;

  private CaptureSender(Socket s, PrintStream report) throws IOException {
    this.out = s.getOutputStream();
    this.in = new DataInputStream(s.getInputStream());
    this.report = report;
  }

  /** Entry point; see the class comment. */
  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    try (Socket s = new Socket("127.0.0.1", port)) {
      s.setTcpNoDelay(true);
      new CaptureSender(s, System.out).run();
    }
    try (Socket s = new Socket("127.0.0.1", port)) {
      s.setTcpNoDelay(true);
      cut(s);
    }
  }

  /**
   * A frame's header and the start of its payload, then the end of the stream: the frame is
   * never whole. Waits until the server has closed its side too.
   */
  static void cut(Socket s) throws IOException {
    byte[] start = frame(4, new byte[3], new byte[CUT_LENGTH]);
    OutputStream out = s.getOutputStream();
    out.write(start, 0, 8 + CUT_SENT);
    out.flush();
    s.shutdownOutput();
    s.setSoTimeout(CLOSE_LIMIT_MS);
    if (s.getInputStream().read() != -1) throw new IOException("an answer to a frame cut off");
  }

  private void run() throws IOException, InterruptedException {
    // A frame split across two segments: the header and the payload's start, then the rest.
    byte[] split = frame(7, new byte[] {1, 2, 3}, text("split across two segments"));
    write(split, 0, 13);
    Thread.sleep(SPLIT_PAUSE_MS);
    write(split, 13, split.length - 13);
    line(split);
    answer(split);
    // Two frames in one segment.
    byte[] first = frame(2, new byte[3], text("first of two"));
    byte[] second = frame(-3, new byte[3], text("second of two"));
    byte[] both = new byte[first.length + second.length];
    System.arraycopy(first, 0, both, 0, first.length);
    System.arraycopy(second, 0, both, first.length, second.length);
    write(both, 0, both.length);
    line(first);
    line(second);
    answer(first);
    answer(second);
    // The longest payload a sender sends: more than one loopback segment.
    byte[] big = new byte[65536];
    for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 7 + 1);
    byte[] bigFrame = frame(1, new byte[3], big);
    write(bigFrame, 0, bigFrame.length);
    line(bigFrame);
    answer(bigFrame);
    // An invalid length: the server refuses it and closes.
    byte[] bad = ByteBuffer.allocate(12).order(ByteOrder.LITTLE_ENDIAN).putInt(INVALID_LENGTH)
        .put((byte) 9).put(new byte[3]).put(text("abcd")).array();
    write(bad, 0, bad.length);
    report.println(INVALID_LENGTH + " 9 000000 - INVALID");
    report.flush();
    Thread.sleep(SPLIT_PAUSE_MS);
  }

  static byte[] text(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  static byte[] frame(int comp, byte[] reserved, byte[] payload) {
    return ByteBuffer.allocate(8 + payload.length).order(ByteOrder.LITTLE_ENDIAN)
        .putInt(payload.length).put((byte) comp).put(reserved).put(payload).array();
  }

  private void write(byte[] b, int off, int len) throws IOException {
    out.write(b, off, len);
    out.flush();
  }

  // Reads and reports the answer to a frame sent; fails unless it echoes the payload with the same
  // comp.
  private void answer(byte[] sent) throws IOException {
    byte[] header = new byte[8];
    in.readFully(header);
    int length = ByteBuffer.wrap(header).order(ByteOrder.LITTLE_ENDIAN).getInt();
    if (length < 1 || length > 65544) throw new IOException("answer with length " + length);
    byte[] got = new byte[8 + length];
    System.arraycopy(header, 0, got, 0, 8);
    in.readFully(got, 8, length);
    if (length != sent.length - 8 || got[4] != sent[4]
        || !ByteBuffer.wrap(got, 8, length).equals(ByteBuffer.wrap(sent, 8, sent.length - 8))) {
      System.err.println("CaptureSender: the answer is not the echo of the frame sent");
      System.exit(1);
    }
    line(got);
  }

  private void line(byte[] f) {
    HexFormat hex = HexFormat.of();
    int length = ByteBuffer.wrap(f).order(ByteOrder.LITTLE_ENDIAN).getInt();
    report.println(length + " " + f[4] + " " + hex.formatHex(f, 5, 8) + " "
        + hex.formatHex(f, 8, f.length));
  }
}
