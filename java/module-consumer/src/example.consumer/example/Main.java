package example;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkConnection;
import marlovex.corvane.api.ZelkServer;

/** One request and its echo on loopback through the API, from a jlink image. */
public final class Main {
  private Main() {}

  public static void main(String[] args) throws Exception {
    try (ZelkServer server = ZelkServer.listen(0, "127.0.0.1")) {
      Thread echo =
          new Thread(
              () -> {
                try (ZelkConnection c = server.accept()) {
                  c.send(c.receive().payload());
                } catch (Exception e) {
                  e.printStackTrace();
                }
              });
      echo.start();
      try (ZelkClient client =
          ZelkClient.connect("127.0.0.1", server.port(), 3, Duration.ofSeconds(30))) {
        client.send("from a jlink image".getBytes(StandardCharsets.UTF_8));
        Frame answer = client.receive();
        System.out.println("echo: " + answer.text() + " (comp " + answer.comp() + ")");
      }
      echo.join();
    }
  }
}
