package marlovex.corvane.tool;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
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
          + " [--timeout T | --limit-ms T] [--attempts N] [--pause-ms T] [--json] [--hgrm F]";
  static final String HELP =
      """
      Opens C connections to a framed server with the client library and sends messages on
      all of them at once; the server must echo (zelk serve does). Every answer is checked:
      its length, its bytes and its comp must be those sent. At the end it reports the
      throughput, the latency (min, p50, p90, p99, p99.9, max, mean) from an HDR histogram
      and the errors by kind, as text or, with --json, as one JSON object.

      options (a time is written 500ms, 2s, 1.5m or 1h; a plain number is in the unit
      named):
        --host H          server's host name or IPv4 address
        --port P          server's port, 1..65535
        --connections C   connections, each on a thread of its own, 1..1000 (default 1)
        --count N         measured messages in all (default 1000)
        --duration D      measure for this long instead (plain: seconds); the run ends
                          then, even when a --rate was not kept up with
        --rate R          messages per second across all connections, due on a fixed
                          schedule; latency counts from when a message was due. Without
                          it, each connection sends its next message when the answer to
                          the last has come (closed loop)
        --size S          payload bytes, at least 1 (default 64); MIN-MAX picks each size
                          at random in that range. The client refuses a message of more
                          than 65536 bytes, which ends the run
        --payload F       send the contents of file F as every message instead of random
                          bytes (excludes --size); the answers are checked against it
        --comp C          the comp byte of every message, -128..255 (default 0); shown in
                          the form given (200 as 200, -56 as -56)
        --warmup D        run this long first without measuring (plain: seconds; default
                          0)
        --timeout T       the client's time limit (plain: seconds; default 30s); the
                          library takes none under 30s: use --limit-ms for one
        --limit-ms T      the client's time limit instead, any from 1ms (plain:
                          milliseconds); excludes --timeout
        --attempts N      connects to try for each connection, at least 1 (default 7)
        --pause-ms T      pause after a failed connect (plain: milliseconds; default 1s);
                          none after the last one when --limit-ms, --attempts or
                          --pause-ms is given
        --json            the report as one JSON object
        --hgrm F          write the whole latency distribution (microseconds) to file F in
                          the histogram's percentile text form, for plotting and comparing
                          runs
        --help            this text

      While it runs, a line on standard error about once a second gives the answers (of
      --count), the rate so far, the errors and about how long is left. Errors by kind:
      connect (a connection lost and not made again: its thread stops), send, receive (no
      answer, also one still missing a second after --duration ended), length, bytes, comp
      (an answer unlike the message). After a failed send or receive the connection is
      closed and made again.
      At --rate the sending is judged as it goes: the progress line says how far it is
      behind the schedule, and when it stays more than 100ms behind for over 1s, a line
      says so at once and the run fails, however well it catches up later. The report
      gives the rate asked and achieved, the latest a message went out and the longest
      stretch behind. When the rate is not reached, more --connections may reach it: each
      connection waits for its answer before it sends its next message.
      Ctrl-C ends the run where it is: the report covers what was measured until then
      (messages in flight are not counted), and the status is 130.
      Exit status: 0 when every message was answered and verified (and, with --rate, sent
      at the rate asked); 1 when any error occurred, the rate was not reached or no
      connection could be made; 2 for bad arguments; 130 after Ctrl-C.""";


  /** How often the progress line is written. */
  static final long PROGRESS_INTERVAL_NS = TimeUnit.SECONDS.toNanos(1);

  /** How often, at --rate, the sending is judged against its schedule. */
  static final long JUDGE_INTERVAL_NS = TimeUnit.MILLISECONDS.toNanos(50);

  /**
   * How long an interrupt (Ctrl-C) waits for the report of what was measured before the process
   * ends without it.
   */
  static final long INTERRUPT_REPORT_LIMIT_S = 10;

  /** The status after an interrupt, as the JVM gives it for SIGINT. */
  static final int INTERRUPTED = 130;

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
        throw new UsageError("cannot write --hgrm " + s.hgrm() + ": " + Failure.cause(e));
      }
    }
    try {
      return run(s, out, err, hgrm);
    } finally {
      if (hgrm != null) {
        try {
          hgrm.close();
        } catch (IOException e) {
          err.println("zelk load: cannot write --hgrm " + s.hgrm() + ": " + Failure.cause(e));
        }
      }
    }
  }

  private static int run(LoadSettings s, PrintStream out, PrintStream err, OutputStream hgrm)
      throws UsageError, Failure {
    LoadRun run = new LoadRun(s, ThreadPerConnection.lanes(s));
    LoadDriver driver = new ThreadPerConnection(run);
    // Ctrl-C (or any signal that runs the JVM's shutdown hooks) ends the run where it is: the
    // report of what was measured is written before the process ends with the signal's status.
    CountDownLatch reported = new CountDownLatch(1);
    Thread onInterrupt =
        new Thread(
            () -> {
              run.interrupt(System.nanoTime());
              driver.cut();
              try {
                reported.await(INTERRUPT_REPORT_LIMIT_S, TimeUnit.SECONDS);
              } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
              }
            },
            "zelk-load-interrupt");
    Runtime.getRuntime().addShutdownHook(onInterrupt);
    try {
      try {
        driver.connect();
        if (!run.isCut()) {
          driver.start();
          watch(run, driver, err);
        }
      } finally {
        driver.close();
      }
      return report(run, out, err, hgrm);
    } finally {
      reported.countDown();
      try {
        Runtime.getRuntime().removeShutdownHook(onInterrupt);
      } catch (IllegalStateException e) {
        // the JVM is ending: the hook has run
      }
    }
  }

  /** Writes the report and the status lines; returns the status. */
  private static int report(LoadRun run, PrintStream out, PrintStream err, OutputStream hgrm)
      throws Failure {
    LoadSettings s = run.settings();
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
    if (run.interrupted()) {
      err.println(
          String.format(
              Locale.ROOT,
              "zelk load: interrupted after %.1f s; the report covers what was measured",
              run.interruptedAfter()));
      err.flush();
      return INTERRUPTED;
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
      err.println(LoadReport.rateNotReached(run));
      status = Zelk.FAILED;
    }
    return status;
  }

  /**
   * Watches the run until the engine's work has ended: the progress line once a second, at
   * --rate the sending judged against its schedule, and a run by duration cut END_GRACE_NS after
   * its end (the connections closed under the senders still waiting for an answer).
   */
  private static void watch(LoadRun run, LoadDriver driver, PrintStream err) {
    long cutAt = run.cutAt();
    long nextProgress = run.start() + PROGRESS_INTERVAL_NS;
    long nextJudge =
        run.settings().constantRate() ? run.measureStart() + JUDGE_INTERVAL_NS : Long.MAX_VALUE;
    long lastAnswered = 0;
    try {
      while (!driver.awaitEnd(
          Math.min(Math.min(nextProgress, cutAt), nextJudge) - System.nanoTime())) {
        long now = System.nanoTime();
        if (now >= cutAt && !run.isCut()) {
          run.cut();
          driver.cut();
        }
        if (now >= nextJudge) {
          if (run.judge(now)) {
            err.println(LoadReport.fellBehind(run));
            err.flush();
          }
          nextJudge = now + JUDGE_INTERVAL_NS;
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
