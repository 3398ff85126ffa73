package zelkbench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import marlovex.corvane.zelkTcpCli;

/** zelkTcpCli with its watchdog on: jnClSend, then jnClRecv (a new array per answer). */
final class RawRoundTrip extends RoundTrip {
  /** A time limit under 30 s becomes 180 s in zelkCli; 30 s it is, on every operation. */
  static final int LIMIT_S = 30;

  final int h;
  final byte[] msg = new byte[Servers.MAX_PAYLOAD];

  RawRoundTrip(int port) throws IOException {
    h = zelkTcpCli.jnClInit(5);
    if (h == 0
        || zelkTcpCli.jnClGetAddr(h, "127.0.0.1".getBytes(StandardCharsets.US_ASCII)) != 0
        || zelkTcpCli.jnClConnect(h, port, LIMIT_S) != 0) {
      close();
      throw new IOException("zelk client could not connect to " + port);
    }
  }

  @Override
  boolean once(int size) {
    if (zelkTcpCli.jnClSend(h, msg, size) != 0) return false;
    byte[] answer = zelkTcpCli.jnClRecv(h);
    return answer != null && answer.length == size;
  }

  @Override
  public void close() {
    if (h != 0) {
      zelkTcpCli.jnClClose(h);
      zelkTcpCli.jnClTerm(h);
    }
  }
}
