package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.Socket;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * serve and load ended by a signal, as a person at a terminal (Ctrl-C: SIGINT) or a service
 * manager (SIGTERM) ends them: serve's stop is its normal end, load's interrupt still reports.
 */
class SignalsTest {
  /**
   * zelk in a JVM of its own whose SIGINT acts as at a terminal, even when this suite runs with
   * SIGINT ignored (as a background job does, and its children inherit).
   */
  static Process start(Path dir, String tag, String... args) throws IOException {
    List<String> cmd = new ArrayList<>(List.of("env", "--default-signal=INT"));
    cmd.addAll(ToolTest.command(List.of(args)));
    return new ProcessBuilder(cmd)
        .directory(dir.toFile())
        .redirectOutput(dir.resolve(tag + ".out").toFile())
        .redirectError(dir.resolve(tag + ".err").toFile())
        .start();
  }

  /** Sends the signal through the shell's own kill (no procps needed). */
  static void signal(Process p, String name) throws Exception {
    Process kill =
        new ProcessBuilder("sh", "-c", "kill -" + name + " " + p.pid()).inheritIO().start();
    assertTrue(kill.waitFor(ToolTest.WAIT_S, TimeUnit.SECONDS) && kill.exitValue() == 0, "kill -" + name);
  }

  /** Waits (WAIT_S at most) until the file holds text; fails when the process ends first. */
  static String await(Process p, Path file, String text) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(ToolTest.WAIT_S);
    while (true) {
      String now = ToolTest.read(file);
      if (now.contains(text)) return now;
      assertTrue(p.isAlive(), "ended before '" + text + "': " + now);
      assertTrue(System.nanoTime() < deadline, "no '" + text + "' in " + now);
      Thread.sleep(20);
    }
  }

  /** The port serve's listening line names. */
  static int listeningPort(String status) {
    java.util.regex.Matcher m =
        java.util.regex.Pattern.compile("listening on port (\\d+)").matcher(status);
    assertTrue(m.find(), status);
    return Integer.parseInt(m.group(1));
  }

  @Test
  void serveStoppedByCtrlCOrTermSaysSoAndExitsZero() throws Exception {
    Path dir = ToolTest.workDir("serve-stop");
    for (String sig : new String[] {"INT", "TERM"}) {
      Process serve = start(dir, sig, "serve", "--port", "0");
      Path err = dir.resolve(sig + ".err");
      int port = listeningPort(await(serve, err, "listening on port"));
      try (Socket waiting = new Socket("127.0.0.1", port)) {
        await(serve, err, "conn 1: accepted");
        signal(serve, sig);
        assertTrue(serve.waitFor(ToolTest.WAIT_S, TimeUnit.SECONDS), "serve did not stop on " + sig);
        String status = ToolTest.read(err);
        assertEquals(0, serve.exitValue(), sig + ": " + status);
        assertTrue(status.contains("stopping: closing 1 connection and the endpoint"), status);
        assertTrue(status.endsWith("zelk serve: stopped\n"), status);
        assertEquals(-1, waiting.getInputStream().read(), "the connection was not closed");
      } finally {
        serve.destroyForcibly();
      }
    }
  }

  @Test
  void loadInterruptedReportsWhatItMeasuredAndExits130() throws Exception {
    Path dir = ToolTest.workDir("load-interrupt");
    try (ToolTest.Server echo = new ToolTest.Server(dir, "echo", "serve", "--port", "0",
        "--quiet")) {
      String port = Integer.toString(listeningPort(echo.status()));
      Process load =
          start(dir, "load", "load", "--host", "127.0.0.1", "--port", port, "--connections", "2",
              "--rate", "200", "--duration", "10m", "--json");
      try {
        Path err = dir.resolve("load.err");
        await(load, err, "zelk load: 1 s");
        signal(load, "INT");
        assertTrue(load.waitFor(ToolTest.WAIT_S, TimeUnit.SECONDS), "load did not end on SIGINT");
        String status = ToolTest.read(err);
        String out = ToolTest.read(dir.resolve("load.out"));
        assertEquals(130, load.exitValue(), status + out);
        assertTrue(status.contains("zelk load: interrupted after "), status);
        Map<String, Object> report = ToolTest.MiniJson.object(out.strip());
        double after = (Double) report.get("interrupted_after_s");
        assertTrue(after >= 1 && after < 600, out);
        assertTrue((Double) report.get("answered") > 0, out);
        // A message in flight at the interrupt is neither an answer nor an error.
        @SuppressWarnings("unchecked")
        Map<String, Object> errors = (Map<String, Object>) report.get("errors");
        assertEquals(0.0, errors.get("total"), out);
        // The rate is judged up to the interrupt, not against the ten minutes asked (which
        // would make it a small fraction of the 200/s).
        assertTrue((Double) report.get("rate_achieved") > 20, out);
      } finally {
        load.destroyForcibly();
      }
    }
  }
}
