package zelkbench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Map;
import marlovex.corvane.api.ZelkException;

/**
 * Echo servers with a virtual thread per connection, accepted on a platform thread: the API
 * ({@code ZelkServer.accept()}, {@code receive(byte[])} into one array per connection, {@code
 * send(array, 0, n)}) and {@code java.net.ServerSocket}. Compiled for Java 21 and run on a JVM
 * that has virtual threads; each reports the most carrier threads it had at once.
 */
final class VirtualRoles {
  /** How often the carrier threads are counted. */
  static final long CARRIER_SAMPLE_MS = 50;

  private VirtualRoles() {}

  static void register(Map<String, Roles.Server> servers, Map<String, Roles.Client> clients) {
    servers.put("api-vt", VirtualRoles::api);
    servers.put("java-vt", VirtualRoles::java);
  }

  static int api(Map<String, String> options) throws ZelkException {
    countCarriers();
    return Servers.acceptEach(options, c -> Thread.ofVirtual().start(() -> ZioRoles.echo(c,
        false)));
  }

  static int java(Map<String, String> options) throws IOException {
    ServerSocket l = new ServerSocket(0, Servers.BACKLOG, InetAddress.getLoopbackAddress());
    countCarriers();
    Servers.daemon("accept", () -> {
      for (;;) {
        try {
          Socket s = l.accept();
          Thread.ofVirtual().start(() -> Servers.javaConnection(s));
        } catch (IOException e) {
          return;
        }
      }
    });
    return l.getLocalPort();
  }

  /** Keeps {@link Roles#CARRIERS} at the most carrier threads alive at once. */
  static void countCarriers() {
    Roles.CARRIERS.set(0);
    Servers.daemon("carriers", () -> {
      for (;;) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
          if (t.getClass().getName().endsWith("CarrierThread")) ++n;
        }
        Roles.CARRIERS.accumulateAndGet(n, Math::max);
        try {
          Thread.sleep(CARRIER_SAMPLE_MS);
        } catch (InterruptedException e) {
          return;
        }
      }
    });
  }
}
