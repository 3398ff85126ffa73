package marlovex.corvane.tool;

import java.time.Duration;
import java.time.temporal.ChronoUnit;

/**
 * The client's limits as send and load take them: the time limit (--timeout, a plain number in
 * seconds, as the library takes it: 30 s at least; or --limit-ms, a plain number in milliseconds,
 * any from 1 ms), the connection attempts (--attempts) and the pause after a failed one
 * (--pause-ms, a plain number in milliseconds). {@link #ownLimits} tells which way the client
 * connects: with any of --limit-ms, --attempts or --pause-ms it has limits of its own (no 30 s
 * least limit, no pause after the last attempt), otherwise the library's own rules apply.
 * Immutable.
 *
 * @param timeout the --timeout (default 30 s)
 * @param limit the time limit with own limits: --limit-ms, else the --timeout
 * @param attempts connection attempts
 * @param pause the pause after a failed attempt
 * @param ownLimits whether the client connects with limits of its own
 */
record ClientLimits(
    Duration timeout, Duration limit, int attempts, Duration pause, boolean ownLimits) {
  /** The time limit given when --timeout is not. */
  static final Duration DEFAULT_TIMEOUT = Duration.ofSeconds(30);

  /** The attempts and the pause given when --attempts and --pause-ms are not. */
  static final int DEFAULT_ATTEMPTS = 7;

  static final Duration DEFAULT_PAUSE = Duration.ofSeconds(1);

  /** The limits --timeout, --limit-ms, --attempts and --pause-ms give. */
  static ClientLimits parse(Args a) throws UsageError {
    if (a.has("--timeout") && a.has("--limit-ms")) {
      throw new UsageError("--timeout and --limit-ms exclude each other");
    }
    Duration timeout =
        a.duration("--timeout", ChronoUnit.SECONDS, DEFAULT_TIMEOUT, Duration.ZERO, Args.LONGEST);
    int attempts = a.intIn("--attempts", DEFAULT_ATTEMPTS, 1, Integer.MAX_VALUE);
    Duration pause =
        a.duration("--pause-ms", ChronoUnit.MILLIS, DEFAULT_PAUSE, Duration.ZERO, Args.LONGEST);
    Duration limit =
        a.duration("--limit-ms", ChronoUnit.MILLIS, timeout, Duration.ofMillis(1), Args.LONGEST);
    boolean own = a.has("--limit-ms") || a.has("--attempts") || a.has("--pause-ms");
    return new ClientLimits(timeout, limit, attempts, pause, own);
  }
}
