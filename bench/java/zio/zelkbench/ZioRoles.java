package zelkbench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.Map;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkConnection;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.zelkTcpSvr;

/**
 * The contenders that receive into the caller's memory: the API's reusing receive (an array or a
 * direct buffer per connection) on both sides, and the raw classes' receive into an array.
 * Compiled only when zelk.jar has these calls.
 */
final class ZioRoles {
  /** The room of every receive: the longest frame the libraries deliver. */
  static final int ROOM = 65544;

  private ZioRoles() {}

  static void register(Map<String, Roles.Server> servers, Map<String, Roles.Client> clients) {
    servers.put("api-reuse", o -> api(o, false));
    servers.put("api-direct", o -> api(o, true));
    servers.put("raw-into", ZioRoles::rawInto);
    clients.put("api-reuse", port -> new ApiRoundTrip(port, false));
    clients.put("api-direct", port -> new ApiRoundTrip(port, true));
  }

  /** ZelkServer, a thread per connection, each with one array or direct buffer it reuses. */
  static int api(Map<String, String> options, boolean direct) throws ZelkException {
    return Servers.acceptEach(options, c -> Servers.daemon("connection", () -> echo(c, direct)));
  }

  /**
   * One connection's echo loop until the client goes away: receive into one array (or direct
   * buffer) and send it back; closes the connection.
   */
  static void echo(ZelkConnection c, boolean direct) {
    try (c) {
      if (direct) {
        ByteBuffer buf = ByteBuffer.allocateDirect(ROOM);
        for (;;) {
          buf.clear();
          c.receive(buf);
          buf.flip();
          c.send(buf);
        }
      }
      byte[] buf = new byte[ROOM];
      for (;;) {
        int n = c.receive(buf);
        c.send(buf, 0, n);
      }
    } catch (ZelkException e) {
      // the client went away
    }
  }

  /** zelkTcpSvr, a thread per connection: jnSvRecvInto one array, jnSvSendFrom it. */
  static int rawInto(Map<String, String> options) {
    int port = Servers.port(options);
    int listener = zelkTcpSvr.jnSvInit(port);
    if (listener == 0) throw new IllegalStateException("jnSvInit(" + port + ") failed");
    Servers.daemon("accept", () -> {
      for (;;) {
        int conn = zelkTcpSvr.jnSvAccept(listener);
        if (conn != 0) Servers.daemon("connection", () -> rawIntoConnection(conn));
      }
    });
    return port;
  }

  static void rawIntoConnection(int conn) {
    byte[] buf = new byte[ROOM];
    for (;;) {
      long r = zelkTcpSvr.jnSvRecvInto(conn, buf, 0, buf.length);
      if (r < 0) break;
      if (zelkTcpSvr.jnSvSendFrom(conn, buf, 0, (int) r) != 0) break;
    }
    zelkTcpSvr.jnSvClose(conn);
  }

  /** ZelkClient sending from and receiving into one array, or two direct buffers. */
  static final class ApiRoundTrip extends RoundTrip {
    final ZelkClient c;
    final boolean direct;
    final byte[] msg = new byte[ROOM];
    final byte[] answer = new byte[ROOM];
    final ByteBuffer out = ByteBuffer.allocateDirect(ROOM);
    final ByteBuffer in = ByteBuffer.allocateDirect(ROOM);

    ApiRoundTrip(int port, boolean direct) throws IOException {
      this.direct = direct;
      try {
        c = ZelkClient.connect("127.0.0.1", port, 5, Duration.ofSeconds(RawRoundTrip.LIMIT_S));
      } catch (ZelkException e) {
        throw new IOException("zelk client could not connect to " + port, e);
      }
    }

    @Override
    boolean once(int size) throws IOException {
      try {
        if (direct) {
          out.clear().limit(size);
          c.send(out);
          in.clear();
          return c.receive(in) == size;
        }
        c.send(msg, 0, size);
        return c.receive(answer) == size;
      } catch (ZelkException e) {
        throw new IOException(e);
      }
    }

    @Override
    public void close() {
      c.close();
    }
  }
}
