package example;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkConnection;
import marlovex.corvane.api.ZelkServer;

/** A request and its echo on loopback, through zelk's API, on a port the system picks. */
public final class Example {
  private Example() {}

  public static void main(String[] args) throws Exception {
    try (ZelkServer server = ZelkServer.listen(0, "127.0.0.1")) {
      int port = server.port();
      Thread echo = new Thread(() -> {
        try (ZelkConnection c = server.accept()) {
          c.send(c.receive().payload());
        } catch (Exception e) {
          e.printStackTrace();
        }
      });
      echo.start();
      try (ZelkClient client = ZelkClient.connect("127.0.0.1", port, 3, Duration.ofSeconds(30))) {
        client.send("from a Maven build".getBytes(StandardCharsets.UTF_8));
        Frame answer = client.receive();
        System.out.println("echo: " + answer.text() + " (comp " + answer.comp() + ")");
      }
      echo.join();
    }
  }
}
