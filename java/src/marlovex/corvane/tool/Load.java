package marlovex.corvane.tool;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.concurrent.locks.LockSupport;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.LengthRefusedException;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkException;
import org.HdrHistogram.Histogram;

/**
 * zelk load: a load generator on {@link ZelkClient}. C connections (one client and one thread
 * each) send messages to a framed echo peer and verify every answer (its bytes and its comp);
 * latencies go into an HDR histogram. Closed loop by default (each connection sends its next
 * message when the answer to the last has come); with --rate, messages are due on a fixed
 * schedule across all connections, and latency is measured from the time a message was due, so
 * that a server that stalls is charged for the messages it held up.
 *
 * <p>A run by --duration ends when the duration has passed: no message is sent after it, and
 * answers still missing {@link #END_GRACE_NS} later are counted as not received. A run at --rate
 * that could not send at that rate says so and fails.
 *
 * <p>The report (text, or one JSON object with --json) goes to standard output; progress lines
 * and failures to standard error. Not thread-safe as a whole (one command per process); the
 * worker threads share only atomic counters and the table of clients.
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

  /** How long answers may still come after --duration has passed; then the clients close. */
  static final long END_GRACE_NS = TimeUnit.SECONDS.toNanos(1);

  /**
   * Messages that may fall short of those due at --rate with the rate still counted as reached:
   * this fraction of them, those due in RATE_LAG_NS (a scheduling delay at the very end), or one
   * per connection (the message each may hold when the run ends), whichever is most.
   */
  static final double RATE_SHORTFALL = 0.01;

  static final long RATE_LAG_NS = TimeUnit.MILLISECONDS.toNanos(20);

  static final int DEFAULT_COUNT = 1000;
  static final int DEFAULT_SIZE = 64;
  static final int MAX_CONNECTIONS = 1000;

  /**
   * The largest message zelk load builds for --size: its own bound on memory (one buffer per
   * connection), far above what the client sends.
   */
  static final int MAX_BUILT_SIZE = 16 << 20;

  static final double MAX_RATE = 10_000_000;

  /** Significant decimal digits the histogram keeps of every latency. */
  static final int HISTOGRAM_DIGITS = 3;

  /** The --hgrm file's values are in microseconds; the histogram holds nanoseconds. */
  static final double HGRM_UNIT_RATIO = 1e3;

  /** What can go wrong with one message, in report order. */
  enum ErrorKind {
    CONNECT,
    SEND,
    RECEIVE,
    LENGTH,
    BYTES,
    COMP;

    String label() {
      return name().toLowerCase(Locale.ROOT);
    }
  }

  /**
   * The parsed options. count is -1 when a duration is given; rate 0 means closed loop; payload
   * is null for random bytes of minSize..maxSize, hgrm null for no distribution file.
   */
  record Settings(
      String host,
      int port,
      int connections,
      long count,
      long durationNs,
      double rate,
      int minSize,
      int maxSize,
      byte[] payload,
      String payloadFile,
      int comp,
      long warmupNs,
      Send.Limits limits,
      boolean json,
      Path hgrm) {}

  private final Settings s;
  private final AtomicLong tickets; // measured messages still to send (count mode)
  private final AtomicLong answered = new AtomicLong(); // verified answers, warm-up included
  private final AtomicLong measuredSent = new AtomicLong();
  private final AtomicLong measuredAnswered = new AtomicLong();
  private final AtomicLong lastMeasuredSent = new AtomicLong(Long.MIN_VALUE);
  private final AtomicLong lastMeasuredDone = new AtomicLong(Long.MIN_VALUE);
  private final AtomicLongArray errors = new AtomicLongArray(ErrorKind.values().length);
  private final AtomicReferenceArray<ZelkClient> clients;
  private final AtomicReference<LengthRefusedException> refused = new AtomicReference<>();
  private final Histogram[] histograms;
  private volatile boolean cut; // the run is over: the clients were closed under the workers
  private long start; // System.nanoTime() when the first message is due
  private long measureStart;
  private long end; // duration mode: no message is sent from here on

  private Load(Settings s) {
    this.s = s;
    this.tickets = new AtomicLong(s.count());
    this.histograms = new Histogram[s.connections()];
    this.clients = new AtomicReferenceArray<>(s.connections());
  }

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Settings s = parse(argv);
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

  private static int run(Settings s, PrintStream out, PrintStream err, OutputStream hgrm)
      throws UsageError, Failure {
    Load load = new Load(s);
    load.connectAll();
    try {
      load.drive(err);
    } finally {
      load.closeAll();
    }
    LengthRefusedException refusal = load.refused.get();
    if (refusal != null) throw Failure.of(refusal);
    out.print(s.json() ? load.json() + "\n" : load.report());
    out.flush();
    if (hgrm != null) {
      PrintStream p = new PrintStream(hgrm, false);
      load.merged().outputPercentileDistribution(p, HGRM_UNIT_RATIO);
      p.flush();
      if (p.checkError()) throw new Failure("cannot write --hgrm " + s.hgrm());
    }
    int status = 0;
    long failed = load.totalErrors();
    if (failed > 0 || load.measuredAnswered.get() == 0) {
      err.println(
          "zelk load: "
              + (failed > 0 ? failed + (failed == 1 ? " error" : " errors") : "no answer came"));
      status = Zelk.FAILED;
    }
    if (s.rate() > 0 && !load.rateReached()) {
      err.println(
          String.format(
              Locale.ROOT,
              "zelk load: the rate asked was not reached: asked %s/s, achieved %.1f/s",
              plain(s.rate()),
              load.achievedRate()));
      status = Zelk.FAILED;
    }
    return status;
  }

  static Settings parse(List<String> argv) throws UsageError, HelpRequested {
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
    String host = a.require("--host");
    int port = a.requireIntIn("--port", 1, 65535);
    int connections = a.intIn("--connections", 1, 1, MAX_CONNECTIONS);
    if (a.has("--count") && a.has("--duration")) {
      throw new UsageError("--count and --duration exclude each other");
    }
    long count = a.has("--duration") ? -1 : a.intIn("--count", DEFAULT_COUNT, 1, Integer.MAX_VALUE);
    long duration = a.has("--duration") ? durationNs(a, "--duration") : 0;
    if (a.has("--duration") && duration == 0) throw new UsageError("--duration must be above 0");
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
        throw new UsageError("cannot read --payload " + a.get("--payload") + ": " + e.getMessage());
      }
      if (payload.length == 0) {
        throw new UsageError("--payload " + a.get("--payload") + " is empty: nothing to check");
      }
      sizes = new int[] {payload.length, payload.length};
    } else {
      sizes = sizes(a.get("--size"));
    }
    int comp = (byte) a.intIn("--comp", 0, -128, 255);
    long warmup = a.has("--warmup") ? durationNs(a, "--warmup") : 0;
    Send.Limits limits = Send.limits(a);
    Path hgrm = a.has("--hgrm") ? Path.of(a.get("--hgrm")) : null;
    return new Settings(
        host, port, connections, count, duration, rate, sizes[0], sizes[1], payload,
        a.get("--payload"), comp, warmup, limits, a.has("--json"), hgrm);
  }

  /** "30s", "500ms", "2m" or a number of seconds, as nanoseconds. */
  static long durationNs(Args a, String name) throws UsageError {
    String v = a.get(name).trim().toLowerCase(Locale.ROOT);
    double unit = 1e9;
    if (v.endsWith("ms")) {
      unit = 1e6;
      v = v.substring(0, v.length() - 2);
    } else if (v.endsWith("s")) {
      v = v.substring(0, v.length() - 1);
    } else if (v.endsWith("m")) {
      unit = 60e9;
      v = v.substring(0, v.length() - 1);
    }
    double n;
    try {
      n = Double.parseDouble(v);
    } catch (NumberFormatException e) {
      throw new UsageError(
          name + " needs a time such as 30s, 500ms or 2m, not '" + a.get(name) + "'");
    }
    if (!(n >= 0 && n * unit <= TimeUnit.DAYS.toNanos(1))) {
      throw new UsageError(name + " must lie between 0 and one day");
    }
    return (long) (n * unit);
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

  /** One client per connection, made one after another; all closed again when one fails. */
  private void connectAll() throws UsageError, Failure {
    try {
      for (int i = 0; i < s.connections(); i++) {
        clients.set(i, Send.connect(s.host(), s.port(), s.comp(), s.limits()));
      }
    } catch (ZelkException e) {
      closeAll();
      throw Failure.of(e);
    } catch (UsageError e) {
      closeAll();
      throw e;
    }
  }

  private void closeAll() {
    for (int i = 0; i < clients.length(); i++) {
      ZelkClient c = clients.getAndSet(i, null);
      if (c != null) c.close();
    }
  }

  /**
   * Runs one thread per connection and the progress line until every thread has ended. A run by
   * duration is cut END_GRACE_NS after its end: the clients are closed under the threads still
   * waiting for an answer.
   */
  private void drive(PrintStream err) {
    // Everything the workers need is made before the clock starts.
    List<Thread> threads = new ArrayList<>();
    for (int w = 0; w < s.connections(); w++) {
      int worker = w;
      histograms[w] = new Histogram(HISTOGRAM_DIGITS);
      Thread t = new Thread(() -> work(worker), "zelk-load-" + w);
      t.setDaemon(true);
      threads.add(t);
    }
    start = System.nanoTime();
    measureStart = start + s.warmupNs();
    end = s.count() < 0 ? measureStart + s.durationNs() : Long.MAX_VALUE;
    long cutAt = s.count() < 0 ? end + END_GRACE_NS : Long.MAX_VALUE;
    for (Thread t : threads) t.start(); // start, measureStart and end are seen by each thread
    long nextProgress = start + PROGRESS_INTERVAL_NS;
    long lastAnswered = 0;
    for (Thread t : threads) {
      while (true) {
        long wait = Math.min(nextProgress, cutAt) - System.nanoTime();
        if (wait > 0) {
          try {
            t.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(wait)));
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return;
          }
        }
        if (!t.isAlive()) break;
        long now = System.nanoTime();
        if (now >= cutAt && !cut) {
          cut = true;
          closeAll();
        }
        if (now >= nextProgress) {
          long n = answered.get();
          err.println(progress(now, n, n - lastAnswered));
          err.flush();
          lastAnswered = n;
          nextProgress += PROGRESS_INTERVAL_NS;
        }
      }
    }
  }

  private String progress(long now, long answers, long lastInterval) {
    double seconds = (now - start) / 1e9;
    return String.format(
        Locale.ROOT,
        "zelk load: %.0f s%s: %d answers, %.0f/s overall, %d in the last second, %d errors",
        seconds,
        now < measureStart ? " (warm-up)" : "",
        answers,
        answers / seconds,
        lastInterval,
        totalErrors());
  }

  /** Whether the workers must stop: the run was cut, or a message was refused. */
  private boolean halted() {
    return cut || refused.get() != null;
  }

  /** One connection's loop: wait for the message's time (with --rate), send, receive, verify. */
  private void work(int w) {
    Histogram histogram = histograms[w];
    SplittableRandom random = new SplittableRandom(w * 0x9E3779B97F4A7C15L + 1);
    byte[] buffer = s.payload() != null ? s.payload() : new byte[s.maxSize()];
    if (s.payload() == null) new Random(w).nextBytes(buffer);
    for (long slot = 0, sequence = 0; !halted(); sequence++) {
      long due;
      if (s.rate() > 0) {
        // Message k of the whole run is due at start + k / rate; this connection sends
        // every C-th message, beginning with message w.
        due = start + (long) ((w + (double) slot++ * s.connections()) * 1e9 / s.rate());
        if (due >= end) return;
        for (long now; (now = System.nanoTime()) < due; ) LockSupport.parkNanos(due - now);
        // Behind the schedule, messages still due before the end are not sent after it.
        if (System.nanoTime() >= end) return;
      } else {
        due = System.nanoTime();
        if (due >= end) return;
      }
      boolean measured = due >= measureStart;
      if (measured && s.count() >= 0 && tickets.getAndDecrement() <= 0) return;
      byte[] message = buffer;
      if (s.payload() == null) {
        int size =
            s.minSize() == s.maxSize() ? s.minSize() : random.nextInt(s.minSize(), s.maxSize() + 1);
        // The message's number in its first bytes: an answer to an earlier message differs.
        long tag = sequence * s.connections() + w;
        for (int i = 0; i < Math.min(8, size); i++) buffer[i] = (byte) (tag >>> (8 * i));
        message = size == buffer.length ? buffer : Arrays.copyOf(buffer, size);
      }
      ZelkClient c = clients.get(w);
      if (c == null) return; // closed by the cut
      long sent = System.nanoTime();
      if (measured) {
        measuredSent.incrementAndGet();
        lastMeasuredSent.accumulateAndGet(sent, Math::max);
      }
      try {
        c.send(message);
      } catch (LengthRefusedException e) {
        refused.compareAndSet(null, e);
        return;
      } catch (ZelkException e) {
        if (cut || !failed(w, ErrorKind.SEND)) return;
        continue;
      }
      Frame answer;
      try {
        answer = c.receive();
      } catch (ZelkException e) {
        if (cut) {
          errors.incrementAndGet(ErrorKind.RECEIVE.ordinal()); // no answer by the cut
          return;
        }
        if (!failed(w, ErrorKind.RECEIVE)) return;
        continue;
      }
      long done = System.nanoTime();
      ErrorKind wrong = null;
      if (answer.length() != message.length) {
        wrong = ErrorKind.LENGTH;
      } else if (!Arrays.equals(answer.payload(), message)) {
        wrong = ErrorKind.BYTES;
      } else if (answer.comp() != s.comp()) {
        wrong = ErrorKind.COMP;
      }
      if (wrong != null) {
        errors.incrementAndGet(wrong.ordinal());
        continue;
      }
      answered.incrementAndGet();
      if (measured) {
        histogram.recordValue(done - (s.rate() > 0 ? due : sent));
        measuredAnswered.incrementAndGet();
        lastMeasuredDone.accumulateAndGet(done, Math::max);
      }
    }
  }

  /**
   * Counts a failed send or receive, then closes the connection and makes it again.
   *
   * @return false when it could not be made again (counted as a connect error): the thread ends
   */
  private boolean failed(int w, ErrorKind kind) {
    errors.incrementAndGet(kind.ordinal());
    ZelkClient old = clients.get(w);
    if (old != null) old.close();
    try {
      ZelkClient c = Send.connect(s.host(), s.port(), s.comp(), s.limits());
      // The cut may have swept the table meanwhile: then this client is closed here.
      if (!clients.compareAndSet(w, old, c) || cut) {
        c.close();
        return false;
      }
      return true;
    } catch (ZelkException | UsageError | RuntimeException e) {
      errors.incrementAndGet(ErrorKind.CONNECT.ordinal());
      return false;
    }
  }

  /**
   * Messages due at --rate from the start of measuring until the end (by duration) or until the
   * last measured message went out (by count).
   */
  private long dueMessages() {
    long until = s.count() < 0 ? end : lastMeasuredSent.get() + 1;
    return slotsBefore(until) - slotsBefore(measureStart);
  }

  /** How many messages of the schedule are due before time t. */
  private long slotsBefore(long t) {
    return t <= start ? 0 : (long) Math.ceil((t - start) * s.rate() / 1e9);
  }

  /** Whether the messages went out at --rate: none, or few, of those due fell behind. */
  boolean rateReached() {
    long due = dueMessages();
    long slack =
        Math.max(
            s.connections(),
            (long) Math.ceil(Math.max(due * RATE_SHORTFALL, s.rate() * RATE_LAG_NS / 1e9)));
    return measuredSent.get() + slack >= due;
  }

  /** Messages sent per second of the schedule they were due on (the rate asked when kept). */
  double achievedRate() {
    long due = dueMessages();
    return due <= 0 ? 0 : s.rate() * measuredSent.get() / due;
  }

  private long totalErrors() {
    long n = 0;
    for (int i = 0; i < errors.length(); i++) n += errors.get(i);
    return n;
  }

  private Histogram merged() {
    Histogram all = new Histogram(HISTOGRAM_DIGITS);
    for (Histogram h : histograms) all.add(h);
    return all;
  }

  /** Seconds from the start of measuring to the last measured answer. */
  private double measuredSeconds() {
    long last = lastMeasuredDone.get();
    return last == Long.MIN_VALUE ? 0 : Math.max(0, last - measureStart) / 1e9;
  }

  private double throughput() {
    double t = measuredSeconds();
    return t > 0 ? measuredAnswered.get() / t : 0;
  }

  private static final String[] PERCENTILE_NAMES = {"p50", "p90", "p99", "p99.9"};
  private static final double[] PERCENTILES = {50, 90, 99, 99.9};

  private static double micros(long nanos) {
    return nanos / 1e3;
  }

  private String sizeText() {
    if (s.payloadFile() != null) return s.minSize() + "-byte messages from " + s.payloadFile();
    return s.minSize() == s.maxSize()
        ? s.minSize() + "-byte messages"
        : s.minSize() + " to " + s.maxSize() + "-byte messages";
  }

  /** The report as text, ending with a line end. */
  String report() {
    Histogram h = merged();
    StringBuilder r = new StringBuilder();
    r.append(
        String.format(
            Locale.ROOT,
            "zelk load: %s:%d, %d %s, %s, %s, comp %d%n",
            s.host(),
            s.port(),
            s.connections(),
            s.connections() == 1 ? "connection" : "connections",
            s.rate() > 0 ? "constant rate " + plain(s.rate()) + "/s" : "closed loop",
            sizeText(),
            (int) (byte) s.comp()));
    r.append(
        String.format(
            Locale.ROOT,
            "  messages    %d sent, %d answered and verified in %.3f s%s%n",
            measuredSent.get(),
            measuredAnswered.get(),
            measuredSeconds(),
            s.warmupNs() > 0
                ? String.format(Locale.ROOT, " (after %.3f s of warm-up)", s.warmupNs() / 1e9)
                : ""));
    r.append(String.format(Locale.ROOT, "  throughput  %.1f answers/s%n", throughput()));
    if (s.rate() > 0) {
      r.append(
          String.format(
              Locale.ROOT,
              "  rate        asked %s/s, achieved %.1f/s%s%n",
              plain(s.rate()),
              achievedRate(),
              rateReached() ? "" : " (not reached)"));
    }
    StringBuilder kinds = new StringBuilder();
    for (ErrorKind k : ErrorKind.values()) {
      long n = errors.get(k.ordinal());
      if (n > 0) {
        kinds.append(kinds.length() == 0 ? ": " : ", ").append(k.label()).append(' ').append(n);
      }
    }
    r.append("  errors      ").append(totalErrors()).append(kinds).append('\n');
    r.append(
        "  latency     microseconds, from "
            + (s.rate() > 0 ? "the time each message was due" : "each send")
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
  String json() {
    Histogram h = merged();
    StringBuilder j = new StringBuilder("{");
    j.append("\"host\":").append(Json.quote(s.host()));
    j.append(",\"port\":").append(s.port());
    j.append(",\"connections\":").append(s.connections());
    j.append(",\"mode\":\"").append(s.rate() > 0 ? "constant-rate" : "closed-loop").append('"');
    j.append(",\"rate\":").append(s.rate() > 0 ? plain(s.rate()) : "null");
    j.append(",\"rate_achieved\":").append(s.rate() > 0 ? number(achievedRate()) : "null");
    j.append(",\"rate_reached\":").append(s.rate() > 0 ? rateReached() : "null");
    j.append(",\"size\":{\"min\":").append(s.minSize());
    j.append(",\"max\":").append(s.maxSize()).append('}');
    j.append(",\"payload\":").append(s.payloadFile() == null ? "null" : Json.quote(s.payloadFile()));
    j.append(",\"comp\":").append((int) (byte) s.comp());
    j.append(",\"warmup_s\":").append(number(s.warmupNs() / 1e9));
    j.append(",\"seconds\":").append(number(measuredSeconds()));
    j.append(",\"sent\":").append(measuredSent.get());
    j.append(",\"answered\":").append(measuredAnswered.get());
    j.append(",\"throughput_per_s\":").append(number(throughput()));
    j.append(",\"errors\":{\"total\":").append(totalErrors());
    for (ErrorKind k : ErrorKind.values()) {
      j.append(",\"").append(k.label()).append("\":").append(errors.get(k.ordinal()));
    }
    j.append('}');
    j.append(",\"latency_from\":\"").append(s.rate() > 0 ? "due" : "send").append('"');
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
  private static String plain(double v) {
    return v == Math.rint(v) ? Long.toString((long) v) : Double.toString(v);
  }

  private static String number(double v) {
    return String.format(Locale.ROOT, "%.3f", v);
  }
}
