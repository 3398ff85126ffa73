package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The tool at a terminal: send's raw answer is followed by a line end there when it lacks one
 * (and only there: redirected, the bytes stay exactly the answer's). The terminal is a pseudo
 * terminal that script(1) makes; serve listens on a free port it names.
 */
class TerminalTest {
  /** zelk with standard output and error on a pseudo terminal; what the terminal showed. */
  static String onTerminal(Path dir, String... args) throws Exception {
    StringBuilder line = new StringBuilder();
    for (String word : ToolTest.command(List.of(args))) {
      line.append('\'').append(word.replace("'", "'\\''")).append("' ");
    }
    List<String> cmd = new ArrayList<>(List.of("script", "-qec", line.toString(), "/dev/null"));
    Path shown = dir.resolve("terminal" + System.nanoTime() + ".out");
    Process p =
        new ProcessBuilder(cmd)
            .directory(dir.toFile())
            .redirectInput(ProcessBuilder.Redirect.from(Path.of("/dev/null").toFile()))
            .redirectOutput(shown.toFile())
            .redirectErrorStream(true)
            .start();
    assertTrue(p.waitFor(ToolTest.WAIT_S, TimeUnit.SECONDS), "script hung");
    String out = Files.readString(shown);
    assertEquals(0, p.exitValue(), out);
    return out;
  }

  @Test
  void sendEndsItsAnswerWithALineEndOnATerminalOnly() throws Exception {
    Path dir = ToolTest.workDir("terminal");
    try (ToolTest.Server echo = new ToolTest.Server(dir, "echo", "serve", "--port", "0")) {
      String port = Integer.toString(SignalsTest.listeningPort(echo.status()));
      assertTrue(Integer.parseInt(port) > 0, echo.status());
      // The terminal turns each line feed into a carriage return and a line feed.
      String shown = onTerminal(dir, "send", "--host", "127.0.0.1", "--port", port, "hello");
      assertTrue(shown.endsWith("answer: 5 bytes, comp 0\r\nhello\r\n"), shown);
      // An answer that ends with its own line end gets no second one.
      shown = onTerminal(dir, "send", "--host", "127.0.0.1", "--port", port, "--hex", "68 69 0a");
      assertTrue(shown.endsWith("\r\nhi\r\n") && !shown.endsWith("\r\n\r\n"), shown);
      // Redirected: the answer's bytes alone.
      ToolTest.Run r = ToolTest.zelk(dir, "send", "--host", "127.0.0.1", "--port", port, "hello");
      assertEquals("hello", r.out());
    }
  }
}
