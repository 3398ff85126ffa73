package marlovex.corvane.tool;

import java.time.Duration;
import java.util.Locale;
import org.HdrHistogram.Histogram;

/**
 * What zelk load says about a run, whatever engine drove it: the progress line (standard error)
 * and the report (standard output), as text or one JSON object. Reads the run's measurements
 * only; stateless.
 */
final class LoadReport {
  private static final String[] PERCENTILE_NAMES = {"p50", "p90", "p99", "p99.9"};
  private static final double[] PERCENTILES = {50, 90, 99, 99.9};

  private LoadReport() {}

  /**
   * The progress line at time now, given the answers counted in the last interval: the time
   * since the start, the answers (of the count, when the run is by count), the rates, the
   * errors, how long is left (about, by count: at the rate so far) and, at --rate, how far the
   * sending is behind its schedule when that is more than the tolerance.
   */
  static String progress(LoadRun run, long now, long lastInterval) {
    LoadSettings s = run.settings();
    double seconds = (now - run.start()) / 1e9;
    boolean warmup = now < run.measureStart();
    long answers = run.answeredSoFar();
    StringBuilder p = new StringBuilder();
    p.append(String.format(Locale.ROOT, "zelk load: %.0f s", seconds));
    if (warmup) p.append(" (warm-up)");
    p.append(": ");
    if (!s.byDuration() && !warmup) {
      long measured = run.measuredAnswered();
      p.append(String.format(Locale.ROOT, "%d of %d answers", measured, s.count()));
    } else {
      p.append(answers).append(" answers");
    }
    p.append(
        String.format(
            Locale.ROOT,
            ", %.0f/s overall, %d in the last second, %d errors",
            answers / seconds,
            lastInterval,
            run.totalErrors()));
    if (s.byDuration()) {
      double left = Math.max(0, run.end() - now) / 1e9;
      p.append(String.format(Locale.ROOT, ", %.0f s left", Math.ceil(left)));
    } else if (!warmup) {
      // At the rate of the measured answers so far.
      long measured = run.measuredAnswered();
      double measuring = (now - run.measureStart()) / 1e9;
      if (measured > 0 && measuring > 0) {
        double left = (s.count() - measured) / (measured / measuring);
        p.append(String.format(Locale.ROOT, ", about %.0f s left", Math.ceil(left)));
      }
    }
    long behind = run.behind(now);
    if (s.constantRate() && behind > LoadRun.BEHIND_TOLERANCE_NS) {
      p.append(String.format(Locale.ROOT, ", %.1f s behind the schedule", behind / 1e9));
    }
    return p.toString();
  }

  /** The line said as soon as the sending has been behind its schedule for too long. */
  static String fellBehind(LoadRun run) {
    return String.format(
        Locale.ROOT,
        "zelk load: the sending has been more than %s behind the schedule for over %s (since"
            + " %.1f s): the rate asked is not kept",
        Args.show(Duration.ofNanos(LoadRun.BEHIND_TOLERANCE_NS)),
        Args.show(Duration.ofNanos(LoadRun.BEHIND_LIMIT_NS)),
        run.longestBehindFrom());
  }

  /** The status line of a run that did not keep its --rate, with what may help. */
  static String rateNotReached(LoadRun run) {
    LoadSettings s = run.settings();
    String behind =
        run.fellBehind()
            ? String.format(
                Locale.ROOT,
                ", more than %s behind the schedule for %.1f s from %.1f s",
                Args.show(Duration.ofNanos(LoadRun.BEHIND_TOLERANCE_NS)),
                run.longestBehindSeconds(),
                run.longestBehindFrom())
            : "";
    return String.format(
        Locale.ROOT,
        "zelk load: the rate asked was not reached: asked %s/s, achieved %.1f/s%s (each"
            + " connection waits for its answer before its next message: more --connections"
            + " than %d may keep the rate)",
        plain(s.rate()),
        run.achievedRate(),
        behind,
        s.connections());
  }

  private static double micros(long nanos) {
    return nanos / 1e3;
  }

  private static String sizeText(LoadSettings s) {
    if (s.payloadFile() != null) return s.minSize() + "-byte messages from " + s.payloadFile();
    return s.minSize() == s.maxSize()
        ? s.minSize() + "-byte messages"
        : s.minSize() + " to " + s.maxSize() + "-byte messages";
  }

  /** The report as text, ending with a line end. */
  static String text(LoadRun run) {
    LoadSettings s = run.settings();
    Histogram h = run.merged();
    StringBuilder r = new StringBuilder();
    r.append(
        String.format(
            Locale.ROOT,
            "zelk load: %s, %d %s, %s, %s, comp %d%n",
            s.server(),
            s.connections(),
            s.connections() == 1 ? "connection" : "connections",
            s.constantRate() ? "constant rate " + plain(s.rate()) + "/s" : "closed loop",
            sizeText(s),
            s.comp().given()));
    r.append(
        String.format(
            Locale.ROOT,
            "  messages    %d sent, %d answered and verified in %.3f s%s%n",
            run.measuredSent(),
            run.measuredAnswered(),
            run.measuredSeconds(),
            s.warmupNs() > 0
                ? String.format(Locale.ROOT, " (after %.3f s of warm-up)", s.warmupNs() / 1e9)
                : ""));
    if (run.interrupted()) {
      r.append(
          String.format(
              Locale.ROOT,
              "  interrupted after %.3f s: messages in flight then are not counted%n",
              run.interruptedAfter()));
    }
    r.append(String.format(Locale.ROOT, "  throughput  %.1f answers/s%n", run.throughput()));
    if (s.constantRate()) {
      r.append(
          String.format(
              Locale.ROOT,
              "  rate        asked %s/s, achieved %.1f/s%s%n",
              plain(s.rate()),
              run.achievedRate(),
              run.rateReached() ? "" : " (not reached)"));
      r.append(
          String.format(
              Locale.ROOT,
              "  schedule    a message went out at most %.1f ms late%s%n",
              run.latestSeconds() * 1e3,
              run.fellBehind()
                  ? String.format(
                      Locale.ROOT,
                      "; more than %s behind for %.3f s from %.3f s",
                      Args.show(Duration.ofNanos(LoadRun.BEHIND_TOLERANCE_NS)),
                      run.longestBehindSeconds(),
                      run.longestBehindFrom())
                  : ""));
    }
    StringBuilder kinds = new StringBuilder();
    for (LoadRun.ErrorKind k : LoadRun.ErrorKind.values()) {
      long n = run.errors(k);
      if (n > 0) {
        kinds.append(kinds.length() == 0 ? ": " : ", ").append(k.label()).append(' ').append(n);
      }
    }
    r.append("  errors      ").append(run.totalErrors()).append(kinds).append('\n');
    r.append(
        "  latency     microseconds, from "
            + (s.constantRate() ? "the time each message was due" : "each send")
            + "\n");
    if (h.getTotalCount() == 0) {
      r.append("              (no answer measured)\n");
      return r.toString();
    }
    r.append(String.format(Locale.ROOT, "    min       %10.1f%n", micros(h.getMinValue())));
    for (int i = 0; i < PERCENTILES.length; i++) {
      r.append(
          String.format(
              Locale.ROOT,
              "    %-9s %10.1f%n",
              PERCENTILE_NAMES[i],
              micros(h.getValueAtPercentile(PERCENTILES[i]))));
    }
    r.append(String.format(Locale.ROOT, "    max       %10.1f%n", micros(h.getMaxValue())));
    r.append(String.format(Locale.ROOT, "    mean      %10.1f%n", h.getMean() / 1e3));
    return r.toString();
  }

  /** The report as one JSON object on one line. */
  static String json(LoadRun run) {
    LoadSettings s = run.settings();
    Histogram h = run.merged();
    StringBuilder j = new StringBuilder("{");
    j.append("\"host\":").append(Json.quote(s.server().host()));
    j.append(",\"port\":").append(s.server().port());
    j.append(",\"connections\":").append(s.connections());
    j.append(",\"mode\":\"").append(s.constantRate() ? "constant-rate" : "closed-loop").append('"');
    j.append(",\"rate\":").append(s.constantRate() ? plain(s.rate()) : "null");
    j.append(",\"rate_achieved\":").append(s.constantRate() ? number(run.achievedRate()) : "null");
    j.append(",\"rate_reached\":").append(s.constantRate() ? run.rateReached() : "null");
    j.append(",\"late_max_ms\":")
        .append(s.constantRate() ? number(run.latestSeconds() * 1e3) : "null");
    j.append(",\"behind_longest_s\":")
        .append(s.constantRate() ? number(run.longestBehindSeconds()) : "null");
    j.append(",\"interrupted_after_s\":")
        .append(run.interrupted() ? number(run.interruptedAfter()) : "null");
    j.append(",\"size\":{\"min\":").append(s.minSize());
    j.append(",\"max\":").append(s.maxSize()).append('}');
    j.append(",\"payload\":").append(s.payloadFile() == null ? "null" : Json.quote(s.payloadFile()));
    j.append(",\"comp\":").append(s.comp().given());
    j.append(",\"warmup_s\":").append(number(s.warmupNs() / 1e9));
    j.append(",\"seconds\":").append(number(run.measuredSeconds()));
    j.append(",\"sent\":").append(run.measuredSent());
    j.append(",\"answered\":").append(run.measuredAnswered());
    j.append(",\"throughput_per_s\":").append(number(run.throughput()));
    j.append(",\"errors\":{\"total\":").append(run.totalErrors());
    for (LoadRun.ErrorKind k : LoadRun.ErrorKind.values()) {
      j.append(",\"").append(k.label()).append("\":").append(run.errors(k));
    }
    j.append('}');
    j.append(",\"latency_from\":\"").append(s.constantRate() ? "due" : "send").append('"');
    j.append(",\"latency_us\":");
    if (h.getTotalCount() == 0) {
      j.append("null");
    } else {
      j.append("{\"min\":").append(number(micros(h.getMinValue())));
      for (int i = 0; i < PERCENTILES.length; i++) {
        j.append(",\"")
            .append(PERCENTILE_NAMES[i].replace('.', '_'))
            .append("\":")
            .append(number(micros(h.getValueAtPercentile(PERCENTILES[i]))));
      }
      j.append(",\"max\":").append(number(micros(h.getMaxValue())));
      j.append(",\"mean\":").append(number(h.getMean() / 1e3));
      j.append('}');
    }
    return j.append('}').toString();
  }

  /** A rate as given: without decimals when it is whole. */
  static String plain(double v) {
    return v == Math.rint(v) ? Long.toString((long) v) : Double.toString(v);
  }

  private static String number(double v) {
    return String.format(Locale.ROOT, "%.3f", v);
  }
}
