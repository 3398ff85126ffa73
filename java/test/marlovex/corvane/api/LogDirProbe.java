package marlovex.corvane.api;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Path;
import java.time.Duration;

/**
 * Makes each library write one line to its log and prints, one per line, the line each failure
 * kept: the server's (a bind address that is none), the client's (one attempt at a port nobody
 * listens on) and the process library's (a program that is not there). Run by {@link DeployApiTest}
 * in JVMs of their own, with the log directory under test.
 */
final class LogDirProbe {
  private LogDirProbe() {}

  public static void main(String[] args) throws Exception {
    try {
      ZelkServer.listen(0, "not an address").close();
    } catch (ListenException e) {
      System.out.println(e.logLine().orElse("no line"));
    }
    try {
      int closed;
      try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
        closed = s.getLocalPort();
      }
      ZelkClient.connect("127.0.0.1", closed, 0,
          ZelkClient.Options.DEFAULT.withAttempts(1).withTimeLimit(Duration.ofSeconds(5)))
          .close();
    } catch (ZelkException e) {
      System.out.println(e.logLine().orElse("no line"));
    }
    try {
      ZelkProcess.start("zelk-no-such-program-anywhere", Path.of(".")).destroy();
    } catch (ZelkException e) {
      System.out.println(e.logLine().orElse("no line"));
    }
  }
}
