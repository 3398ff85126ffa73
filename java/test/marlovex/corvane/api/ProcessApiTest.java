package marlovex.corvane.api;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The process handle over the real library: exit codes (the ones the library also uses for its
 * own results among them), the running and terminated states that replace its reserved values,
 * destroy from another thread, failed starts with their log line.
 */
class ProcessApiTest {
  static final Path HERE = Path.of(System.getProperty("user.dir"));
  static final Duration GENEROUS = Duration.ofSeconds(20); // only matters when something hangs

  @ParameterizedTest
  @ValueSource(ints = {0, 3, 125, 127, 255})
  void exitCodesComeThroughAsTheProgramGaveThem(int code) throws Exception {
    ZelkProcess p = ZelkProcess.start("sh -c \"exit " + code + "\"", HERE);
    assertTrue(p.waitFor(GENEROUS));
    assertFalse(p.isAlive());
    assertEquals(code, p.exitValue());
    assertEquals(code, p.waitFor());
    p.destroy(); // ended already: nothing to do
    assertFalse(p.wasTerminated());
    assertEquals(code, ZelkProcess.system("exit " + code));
  }

  @Test
  void runningAndTerminatedAreStatesNotExitCodes() throws Exception {
    ZelkProcess p = ZelkProcess.start("sleep 30", HERE);
    assertFalse(p.waitFor(Duration.ofMillis(150)));
    assertTrue(p.isAlive());
    assertThrows(IllegalThreadStateException.class, p::exitValue);
    p.destroy();
    assertFalse(p.isAlive());
    assertTrue(p.wasTerminated());
    assertTrue(p.waitFor(Duration.ZERO));
    assertThrows(IllegalStateException.class, p::exitValue);
    p.destroy(); // idempotent
  }

  @Test
  void destroyEndsAWaitInAnotherThread() throws Exception {
    ZelkProcess p = ZelkProcess.start("sleep 30", HERE);
    CompletableFuture<Boolean> waiting = CompletableFuture.supplyAsync(() -> {
      try {
        return p.waitFor(Duration.ofSeconds(60));
      } catch (InterruptedException e) {
        return false;
      }
    });
    Thread.sleep(300);
    assertFalse(waiting.isDone());
    p.destroy();
    assertTrue(waiting.get(5, TimeUnit.SECONDS));
    assertTrue(p.wasTerminated());
  }

  @Test
  void aProgramThatCannotStartSaysWhyWithTheLogLine() {
    ProcessStartException e = assertThrows(ProcessStartException.class,
        () -> ZelkProcess.start("no-such-program-anywhere --flag", HERE));
    assertTrue(e.logLine().orElseThrow().contains("exExecute() CreateProcess() failed:"), e.getMessage());
    assertThrows(ProcessStartException.class,
        () -> ZelkProcess.start("true", HERE.resolve("no-such-directory")));
  }

  @Test
  void textsOutsideTheLibraryLimitsAreRefused() {
    assertThrows(IllegalArgumentException.class, () -> ZelkProcess.start("", HERE));
    assertThrows(IllegalArgumentException.class, () -> ZelkProcess.start("x".repeat(512), HERE));
    assertThrows(IllegalArgumentException.class, () -> ZelkProcess.start("a\0b", HERE));
    assertThrows(IllegalArgumentException.class, () -> ZelkProcess.system("y".repeat(600)));
  }
}
