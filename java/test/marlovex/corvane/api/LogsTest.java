package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Where the libraries write their logs, as they report it (ZelkLogs): the directory each read
 * when it loaded, and whether it can write there, with the reason when not, also said once on
 * standard error as each loads. In JVMs of their own, since a JVM loads a library once.
 */
class LogsTest {
  @TempDir Path tmp;

  /** LogsProbe's output and standard error, run in cwd with -Dzelk.log.dir=property. */
  record Probe(List<String> lines, String err) {}

  Probe probe(Path cwd, String property) throws Exception {
    List<String> cmd = DeployApiTest.probeCommand(LogsProbe.class, property);
    ProcessBuilder pb = new ProcessBuilder(cmd).directory(cwd.toFile());
    pb.environment().remove("ZELK_LOG_DIR");
    pb.redirectError(cwd.resolve("probe.err").toFile());
    Process p = pb.start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe JVM did not end");
    String err = Files.readString(cwd.resolve("probe.err"));
    assertEquals(0, p.exitValue(), out + err);
    return new Probe(out.lines().toList(), err);
  }

  @Test
  void eachLibrarySaysWhereItsLogGoesAndWhyItCannot() throws Exception {
    Path cwd = Files.createDirectories(tmp.resolve("cwd"));
    Path good = Files.createDirectories(tmp.resolve("logs here"));
    Path file = Files.writeString(tmp.resolve("a-file"), "x");
    record Case(String property, Path dir, String problem) {}
    List<Case> cases =
        List.of(
            new Case(null, cwd, null),
            new Case("", cwd, null),
            new Case(good.toString(), good, null),
            new Case(tmp.resolve("missing").toString(), tmp.resolve("missing"),
                "No such file or directory (error 2)"),
            new Case(tmp.resolve("missing/level").toString(), tmp.resolve("missing/level"),
                "No such file or directory (error 2)"),
            new Case(file.toString(), file, "Not a directory (error 20)"));
    String[] logs = {"svrError.log", "cliError.log", "runhost.log"};
    for (Case c : cases) {
      Probe p = probe(cwd, c.property());
      assertEquals(6, p.lines().size(), c + ": " + p.lines());
      for (int i = 0; i < 6; i++) {
        String[] parts = p.lines().get(i).split("\t");
        assertEquals(c.dir().resolve(logs[i % 3]).toString(), parts[0], c.toString());
        assertEquals(c.problem() == null ? "ok" : c.problem(), parts[1], c.toString());
      }
      // Said once per library, as it loaded; nothing when the log can be written.
      List<String> said = p.err().lines().toList();
      if (c.problem() == null) {
        assertEquals(List.of(), said, c.toString());
      } else {
        assertEquals(3, said.size(), p.err());
        for (int i = 0; i < 3; i++) {
          assertEquals("zelk: " + logs[i] + " cannot be written in the log directory " + c.dir()
              + ": " + c.problem() + "; its lines are lost", said.get(i), c.toString());
        }
      }
    }
  }
}
