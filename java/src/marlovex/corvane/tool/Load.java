package marlovex.corvane.tool;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import marlovex.corvane.api.LengthRefusedException;

/**
 * zelk load: a load generator on the client API. C connections send messages to a framed echo
 * peer and verify every answer (its bytes and its comp); latencies go into an HDR histogram.
 * Closed loop by default (each connection sends its next message when the answer to the last has
 * come); with --rate, messages are due on a fixed schedule across all connections, and latency is
 * measured from the time a message was due, so that a server that stalls is charged for the
 * messages it held up.
 *
 * <p>A run by --duration ends when the duration has passed: no message is sent after it, and
 * answers still missing {@link LoadRun#END_GRACE_NS} later are counted as not received. A run at
 * --rate that could not send at that rate says so and fails.
 *
 * <p>The command is in parts: the options ({@link LoadSettings}), the run's schedule and
 * measurements ({@link LoadRun}), the engine that moves the messages ({@link LoadDriver}; today
 * {@link ThreadPerConnection}), and what is said about the run ({@link LoadReport}). This class
 * puts them together and watches the clock.
 *
 * <p>The report (text, or one JSON object with --json) goes to standard output; progress lines
 * and failures to standard error. Not thread-safe (one command per process).
 */
final class Load {
  static final String SUMMARY = "load a framed echo server; report throughput and latency";
  static final String USAGE =
      "zelk load --host H --port P [--connections C] [--count N | --duration D] [--rate R]"
          + " [--size S | --size MIN-MAX | --payload F] [--comp C] [--warmup D]"
          + " [--timeout S | --limit-ms MS] [--attempts N] [--pause-ms MS] [--json] [--hgrm F]";
  static final String HELP =
      """
      Opens C connections to a framed server with the client library and sends messages on
      all of them at once; the server must echo (zelk serve does). Every answer is checked:
      its length, its bytes and its comp must be those sent. At the end it reports the
      throughput, the latency (min, p50, p90, p99, p99.9, max, mean) from an HDR histogram
      and the errors by kind, as text or, with --json, as one JSON object.

      options:
        --host H          server's host name or IPv4 address
        --port P          server's port, 1..65535
        --connections C   connections, each on a thread of its own, 1..1000 (default 1)
        --count N         measured messages in all (default 1000)
        --duration D      measure for this long instead: 30s, 500ms, 2m or seconds; the
                          run ends then, even when a --rate was not kept up with
        --rate R          messages per second across all connections, due on a fixed
                          schedule; latency counts from when a message was due. Without
                          it, each connection sends its next message when the answer to
                          the last has come (closed loop). When the messages could not
                          be sent at that rate, the report gives the rate asked and the
                          rate achieved, and the run fails
        --size S          payload bytes, at least 1 (default 64); MIN-MAX picks each size
                          at random in that range. The client refuses a message of more
                          than 65536 bytes, which ends the run
        --payload F       send the contents of file F as every message instead of random
                          bytes (excludes --size); the answers are checked against it
        --comp C          the comp byte of every message, -128..255 (default 0)
        --warmup D        run this long first without measuring (default 0)
        --timeout S       the client's time limit in seconds (default 30; a shorter one is
                          refused: use --limit-ms)
        --limit-ms MS     the client's time limit in milliseconds instead, any from 1 up;
                          excludes --timeout
        --attempts N      connects to try for each connection, at least 1 (default 7)
        --pause-ms MS     pause after a failed connect, 0 up (default 1000); none after
                          the last one when --limit-ms, --attempts or --pause-ms is given
        --json            the report as one JSON object
        --hgrm F          write the whole latency distribution (microseconds) to file F in
                          the histogram's percentile text form, for plotting and comparing
                          runs
        --help            this text

      While it runs, a line on standard error about once a second gives the answers and
      the rate so far and the errors. Errors by kind: connect (a connection lost and not
      made again: its thread stops), send, receive (no answer, also one still missing a
      second after --duration ended), length, bytes, comp (an answer unlike the message).
      After a failed send or receive the connection is closed and made again.
      Exit status: 0 when every message was answered and verified (and, with --rate, sent
      at the rate asked); 1 when any error occurred, the rate was not reached or no
      connection could be made; 2 for bad arguments.""";

  /** How often the progress line is written. */
  static final long PROGRESS_INTERVAL_NS = TimeUnit.SECONDS.toNanos(1);

  /** The --hgrm file's values are in microseconds; the histogram holds nanoseconds. */
  static final double HGRM_UNIT_RATIO = 1e3;

  private Load() {}

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    LoadSettings s = LoadSettings.parse(argv);
    // Opened first, so that a file that cannot be written fails before the run, not after it.
    OutputStream hgrm = null;
    if (s.hgrm() != null) {
      try {
        hgrm = Files.newOutputStream(s.hgrm());
      } catch (IOException | RuntimeException e) {
        throw new UsageError("cannot write --hgrm " + s.hgrm() + ": " + e.getMessage());
      }
    }
    try {
      return run(s, out, err, hgrm);
    } finally {
      if (hgrm != null) {
        try {
          hgrm.close();
        } catch (IOException e) {
          err.println("zelk load: cannot write --hgrm " + s.hgrm() + ": " + e.getMessage());
        }
      }
    }
  }

  private static int run(LoadSettings s, PrintStream out, PrintStream err, OutputStream hgrm)
      throws UsageError, Failure {
    LoadRun run = new LoadRun(s, ThreadPerConnection.lanes(s));
    LoadDriver driver = new ThreadPerConnection(run);
    try {
      driver.connect();
      driver.start();
      watch(run, driver, err);
    } finally {
      driver.close();
    }
    LengthRefusedException refusal = run.refusal();
    if (refusal != null) throw Failure.of(refusal);
    out.print(s.json() ? LoadReport.json(run) + "\n" : LoadReport.text(run));
    out.flush();
    if (hgrm != null) {
      PrintStream p = new PrintStream(hgrm, false);
      run.merged().outputPercentileDistribution(p, HGRM_UNIT_RATIO);
      p.flush();
      if (p.checkError()) throw new Failure("cannot write --hgrm " + s.hgrm());
    }
    int status = 0;
    long failed = run.totalErrors();
    if (failed > 0 || run.measuredAnswered() == 0) {
      err.println(
          "zelk load: "
              + (failed > 0 ? failed + (failed == 1 ? " error" : " errors") : "no answer came"));
      status = Zelk.FAILED;
    }
    if (s.constantRate() && !run.rateReached()) {
      err.println(
          String.format(
              Locale.ROOT,
              "zelk load: the rate asked was not reached: asked %s/s, achieved %.1f/s",
              LoadReport.plain(s.rate()),
              run.achievedRate()));
      status = Zelk.FAILED;
    }
    return status;
  }

  /**
   * Watches the run until the engine's work has ended: the progress line once a second, and a
   * run by duration cut END_GRACE_NS after its end (the connections closed under the senders
   * still waiting for an answer).
   */
  private static void watch(LoadRun run, LoadDriver driver, PrintStream err) {
    long cutAt = run.cutAt();
    long nextProgress = run.start() + PROGRESS_INTERVAL_NS;
    long lastAnswered = 0;
    try {
      while (!driver.awaitEnd(Math.min(nextProgress, cutAt) - System.nanoTime())) {
        long now = System.nanoTime();
        if (now >= cutAt && !run.isCut()) {
          run.cut();
          driver.cut();
        }
        if (now >= nextProgress) {
          long n = run.answeredSoFar();
          err.println(LoadReport.progress(run, now, n - lastAnswered));
          err.flush();
          lastAnswered = n;
          nextProgress += PROGRESS_INTERVAL_NS;
        }
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
