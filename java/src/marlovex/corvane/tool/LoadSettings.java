package marlovex.corvane.tool;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.Set;

/**
 * zelk load's options as parsed: what every load engine runs by. count is -1 when a duration is
 * given; rate 0 means closed loop; payload is null for random bytes of minSize..maxSize, hgrm null
 * for no distribution file. Immutable.
 */
record LoadSettings(
    Endpoint server,
    int connections,
    long count,
    long durationNs,
    double rate,
    int minSize,
    int maxSize,
    byte[] payload,
    String payloadFile,
    CompOption comp,
    long warmupNs,
    ClientLimits limits,
    boolean json,
    Path hgrm) {

  static final int DEFAULT_COUNT = 1000;
  static final int DEFAULT_SIZE = 64;
  static final int MAX_CONNECTIONS = 1000;

  /**
   * The largest message zelk load builds for --size: its own bound on memory (one buffer per
   * connection), far above what the client sends.
   */
  static final int MAX_BUILT_SIZE = 16 << 20;

  static final double MAX_RATE = 10_000_000;

  /** The longest --duration and --warmup. */
  static final Duration LONGEST_RUN = Duration.ofDays(1);

  /** Whether messages are due on a fixed schedule (--rate) rather than sent as answers come. */
  boolean constantRate() {
    return rate > 0;
  }

  /** Whether the run ends after a duration rather than a count of messages. */
  boolean byDuration() {
    return count < 0;
  }

  static LoadSettings parse(List<String> argv) throws UsageError, HelpRequested {
    Args a =
        Args.parse(
            argv,
            Set.of("--json"),
            Set.of(
                "--host",
                "--port",
                "--connections",
                "--count",
                "--duration",
                "--rate",
                "--size",
                "--payload",
                "--comp",
                "--warmup",
                "--timeout",
                "--limit-ms",
                "--attempts",
                "--pause-ms",
                "--hgrm"),
            false);
    if (!a.words().isEmpty()) {
      throw new UsageError("unexpected argument '" + a.words().get(0) + "'");
    }
    Endpoint server = Endpoint.server(a);
    int connections = a.intIn("--connections", 1, 1, MAX_CONNECTIONS);
    if (a.has("--count") && a.has("--duration")) {
      throw new UsageError("--count and --duration exclude each other");
    }
    long count = a.has("--duration") ? -1 : a.intIn("--count", DEFAULT_COUNT, 1, Integer.MAX_VALUE);
    long duration =
        a.duration("--duration", ChronoUnit.SECONDS, Duration.ZERO, Duration.ofMillis(1), LONGEST_RUN)
            .toNanos();
    double rate = 0;
    if (a.has("--rate")) {
      try {
        rate = Double.parseDouble(a.get("--rate").trim());
      } catch (NumberFormatException e) {
        throw new UsageError(
            "--rate needs a number of messages per second, not '" + a.get("--rate") + "'");
      }
      if (!(rate > 0 && rate <= MAX_RATE)) {
        throw new UsageError("--rate must lie above 0 and at most " + (long) MAX_RATE);
      }
    }
    if (a.has("--size") && a.has("--payload")) {
      throw new UsageError("--size and --payload exclude each other");
    }
    byte[] payload = null;
    int[] sizes;
    if (a.has("--payload")) {
      try {
        payload = Files.readAllBytes(Path.of(a.get("--payload")));
      } catch (IOException | RuntimeException | OutOfMemoryError e) {
        throw new UsageError(
            "cannot read --payload " + a.get("--payload") + ": " + Failure.cause(e));
      }
      if (payload.length == 0) {
        throw new UsageError("--payload " + a.get("--payload") + " is empty: nothing to check");
      }
      sizes = new int[] {payload.length, payload.length};
    } else {
      sizes = sizes(a.get("--size"));
    }
    CompOption comp = CompOption.parse(a);
    long warmup =
        a.duration("--warmup", ChronoUnit.SECONDS, Duration.ZERO, Duration.ZERO, LONGEST_RUN)
            .toNanos();
    ClientLimits limits = ClientLimits.parse(a);
    Path hgrm = a.has("--hgrm") ? Path.of(a.get("--hgrm")) : null;
    return new LoadSettings(
        server, connections, count, duration, rate, sizes[0], sizes[1], payload,
        a.get("--payload"), comp, warmup, limits, a.has("--json"), hgrm);
  }

  /** "--size S" or "--size MIN-MAX" as {min, max}. */
  static int[] sizes(String v) throws UsageError {
    if (v == null) return new int[] {DEFAULT_SIZE, DEFAULT_SIZE};
    String[] parts = v.trim().split("-", -1);
    if (parts.length > 2) throw new UsageError("--size needs S or MIN-MAX, not '" + v + "'");
    int[] r = new int[2];
    for (int i = 0; i < 2; i++) {
      String p = parts[Math.min(i, parts.length - 1)].trim();
      try {
        r[i] = Integer.parseInt(p);
      } catch (NumberFormatException e) {
        throw new UsageError("--size needs S or MIN-MAX, not '" + v + "'");
      }
      if (r[i] < 1 || r[i] > MAX_BUILT_SIZE) {
        throw new UsageError("--size must lie in 1.." + MAX_BUILT_SIZE);
      }
    }
    if (r[0] > r[1]) throw new UsageError("--size " + v + ": MIN above MAX");
    return r;
  }
}
