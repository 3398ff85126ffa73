package zelkbench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;

/** java.net.Socket with one reused array. */
final class JavaRoundTrip extends RoundTrip {
  final Socket s;
  final InputStream in;
  final OutputStream out;
  final byte[] buf = new byte[Frames.HEADER + Servers.MAX_PAYLOAD];

  JavaRoundTrip(int port) throws IOException {
    s = new Socket(InetAddress.getLoopbackAddress(), port);
    s.setTcpNoDelay(true);
    s.setSoTimeout(Agent.IO_LIMIT_MS);
    in = s.getInputStream();
    out = s.getOutputStream();
  }

  @Override
  boolean once(int size) throws IOException {
    return Frames.roundTrip(in, out, buf, size);
  }

  @Override
  public void close() {
    try {
      s.close();
    } catch (IOException e) {
      // nothing to do
    }
  }
}
