package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Test;

/** The option parser's rules that every command shares. */
class ArgsTest {
  @Test
  void durationsTakeAUnitOrTheOptionsOwn() {
    Object[][] cases = {
      {"500ms", ChronoUnit.SECONDS, 500L},
      {"2s", ChronoUnit.MILLIS, 2000L},
      {"1.5m", ChronoUnit.MILLIS, 90_000L},
      {"1h", ChronoUnit.MILLIS, 3_600_000L},
      {"250", ChronoUnit.MILLIS, 250L},
      {"30", ChronoUnit.SECONDS, 30_000L},
      {"0.5", ChronoUnit.SECONDS, 500L},
      {" 2 s ", ChronoUnit.MILLIS, 2000L},
      {"0", ChronoUnit.SECONDS, 0L},
      {".25s", ChronoUnit.MILLIS, 250L},
      {"0.0004s", ChronoUnit.MILLIS, 0L},
    };
    for (Object[] c : cases) {
      Duration d = Args.parseDuration((String) c[0], (ChronoUnit) c[1]);
      assertEquals(Duration.ofMillis((Long) c[2]), d, (String) c[0]);
    }
    for (String bad : List.of("", "s", "-1s", "1x", "1.2.3s", ".", "2 ss", "1e3", "9999999999999h")) {
      assertNull(Args.parseDuration(bad, ChronoUnit.MILLIS), bad);
    }
  }

  @Test
  void aDurationOutOfRangeOrMalformedSaysWhatToWrite() throws Exception {
    Args a = Args.parse(List.of("--t", "2x", "--u", "5s"), Set.of(), Set.of("--t", "--u"), false);
    UsageError e =
        assertThrows(
            UsageError.class,
            () -> a.duration("--t", ChronoUnit.MILLIS, Duration.ZERO, Duration.ZERO,
                Duration.ofHours(1)));
    assertTrue(e.getMessage().contains("500ms, 2s or 1.5m"), e.getMessage());
    e = assertThrows(
        UsageError.class,
        () -> a.duration("--u", ChronoUnit.MILLIS, Duration.ZERO, Duration.ZERO,
            Duration.ofSeconds(1)));
    assertEquals("--u must lie in 0ms..1s", e.getMessage());
    assertEquals(Duration.ofSeconds(7),
        a.duration("--absent", ChronoUnit.SECONDS, Duration.ofSeconds(7), Duration.ZERO,
            Duration.ofHours(1)));
  }
}
