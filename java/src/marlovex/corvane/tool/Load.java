package marlovex.corvane.tool;

import java.io.PrintStream;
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
import java.util.concurrent.locks.LockSupport;
import marlovex.corvane.zelkTcpCli;
import org.HdrHistogram.Histogram;

/**
 * zelk load: a load generator on the client library. C connections (one client record and one
 * thread each) send messages to a framed echo peer and verify every answer (its bytes and its
 * comp); latencies go into an HDR histogram. Closed loop by default (each connection sends its
 * next message when the answer to the last has come); with --rate, messages are due on a fixed
 * schedule across all connections, and latency is measured from the time a message was due, so
 * that a server that stalls is charged for the messages it held up.
 *
 * <p>The report (text, or one JSON object with --json) goes to standard output; progress lines
 * and failures to standard error. Not thread-safe as a whole (one command per process); the
 * worker threads share only atomic counters.
 */
final class Load {
  static final String SUMMARY = "load a framed echo server; report throughput and latency";
  static final String USAGE =
      "zelk load --host H --port P [--connections C] [--count N | --duration D] [--rate R]"
          + " [--size S | --size MIN-MAX] [--comp C] [--warmup D] [--timeout S] [--json]";
  static final String HELP =
      """
      Opens C connections to a framed server with the client library and sends messages on
      all of them at once; the server must echo (zelk serve does). Every answer is checked:
      its length, its bytes and its comp must be those sent. At the end it reports the
      throughput, the latency (min, p50, p90, p99, p99.9, max, mean) from an HDR histogram
      and the errors by kind, as text or, with --json, as one JSON object.

      options:
        --host H          server's host name or IPv4 address (at most 64 bytes)
        --port P          server's port, 1..65535
        --connections C   connections, each on a thread of its own, 1..1000 (default 1)
        --count N         measured messages in all (default 1000)
        --duration D      measure for this long instead: 30s, 500ms, 2m or seconds
        --rate R          messages per second across all connections, due on a fixed
                          schedule; latency counts from when a message was due. Without
                          it, each connection sends its next message when the answer to
                          the last has come (closed loop)
        --size S          payload bytes, 1..65536 (default 64); MIN-MAX picks each size at
                          random in that range
        --comp C          the comp byte of every message, -128..255 (default 0)
        --warmup D        run this long first without measuring (default 0)
        --timeout S       the client's time limit in seconds (default 30; under 30 the
                          library makes it 180)
        --json            the report as one JSON object
        --help            this text

      While it runs, a line on standard error about once a second gives the answers and
      the rate so far and the errors. Errors by kind: connect (a connection lost and not
      made again: its thread stops), send, receive (no answer), length, bytes, comp (an
      answer unlike the message). After a failed send or receive the connection is closed
      and made again.
      Exit status: 0 when every message was answered and verified; 1 when any error
      occurred or no connection could be made; 2 for bad arguments.""";

  /** How often the progress line is written. */
  static final long PROGRESS_INTERVAL_NS = TimeUnit.SECONDS.toNanos(1);

  static final int DEFAULT_COUNT = 1000;
  static final int DEFAULT_SIZE = 64;
  static final int DEFAULT_TIMEOUT_S = 30;
  static final int MAX_CONNECTIONS = 1000;
  static final int SEND_LIMIT = 65536;
  static final double MAX_RATE = 10_000_000;

  /** Significant decimal digits the histogram keeps of every latency. */
  static final int HISTOGRAM_DIGITS = 3;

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

  /** The parsed options. count is -1 when a duration is given; rate 0 means closed loop. */
  record Settings(
      String host,
      byte[] hostBytes,
      int port,
      int connections,
      long count,
      long durationNs,
      double rate,
      int minSize,
      int maxSize,
      int comp,
      long warmupNs,
      int timeout,
      boolean json) {}

  private final Settings s;
  private final AtomicLong tickets; // measured messages still to send (count mode)
  private final AtomicLong answered = new AtomicLong(); // verified answers, warm-up included
  private final AtomicLong measuredSent = new AtomicLong();
  private final AtomicLong measuredAnswered = new AtomicLong();
  private final AtomicLong lastMeasuredDone = new AtomicLong(Long.MIN_VALUE);
  private final AtomicLongArray errors = new AtomicLongArray(ErrorKind.values().length);
  private final Histogram[] histograms;
  private long start; // System.nanoTime() when the first message is due
  private long measureStart;
  private long end; // duration mode: no message is due from here on

  private Load(Settings s) {
    this.s = s;
    this.tickets = new AtomicLong(s.count());
    this.histograms = new Histogram[s.connections()];
  }

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Settings s = parse(argv);
    Load load = new Load(s);
    int[] handles = load.connectAll();
    try {
      load.drive(handles, err);
    } finally {
      for (int h : handles) {
        zelkTcpCli.jnClClose(h);
        zelkTcpCli.jnClTerm(h);
      }
    }
    out.print(s.json() ? load.json() + "\n" : load.report());
    out.flush();
    long failed = load.totalErrors();
    if (failed > 0 || load.measuredAnswered.get() == 0) {
      err.println(
          "zelk load: "
              + (failed > 0 ? failed + (failed == 1 ? " error" : " errors") : "no answer came")
              + " (see "
              + ErrorLogs.where(ErrorLogs.CLIENT)
              + ")");
      return Zelk.FAILED;
    }
    return 0;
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
                "--comp",
                "--warmup",
                "--timeout"),
            false);
    if (!a.words().isEmpty()) {
      throw new UsageError("unexpected argument '" + a.words().get(0) + "'");
    }
    String host = a.require("--host");
    byte[] hostBytes = host.getBytes(Bytes.nativeCharset());
    if (hostBytes.length == 0 || hostBytes.length > 64) {
      throw new UsageError("--host: a host name has 1 to 64 bytes");
    }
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
    int[] sizes = sizes(a.get("--size"));
    int comp = a.intIn("--comp", 0, -128, 255);
    long warmup = a.has("--warmup") ? durationNs(a, "--warmup") : 0;
    int timeout = a.intIn("--timeout", DEFAULT_TIMEOUT_S, 0, Integer.MAX_VALUE / 1000);
    return new Settings(
        host, hostBytes, port, connections, count, duration, rate, sizes[0], sizes[1], comp,
        warmup, timeout, a.has("--json"));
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
      if (r[i] < 1 || r[i] > SEND_LIMIT) throw new UsageError("--size must lie in 1..65536");
    }
    if (r[0] > r[1]) throw new UsageError("--size " + v + ": MIN above MAX");
    return r;
  }

  /** One client record per connection, made one after another (they share the host cache). */
  private int[] connectAll() throws Failure {
    List<Integer> made = new ArrayList<>();
    String log = " (see " + ErrorLogs.where(ErrorLogs.CLIENT) + ")";
    try {
      for (int i = 0; i < s.connections(); i++) {
        int h = zelkTcpCli.jnClInit(s.comp());
        if (h == 0) {
          throw new Failure("the client library could not start (jnClInit returned 0)" + log);
        }
        made.add(h);
        if (zelkTcpCli.jnClGetAddr(h, s.hostBytes()) != 0) {
          throw new Failure("cannot resolve host '" + s.host() + "' (jnClGetAddr -1)" + log);
        }
        if (zelkTcpCli.jnClConnect(h, s.port(), s.timeout()) != 0) {
          throw new Failure(
              "cannot connect to "
                  + s.host()
                  + ":"
                  + s.port()
                  + (i > 0 ? " (connection " + (i + 1) + ")" : "")
                  + " (jnClConnect -1 after seven attempts one second apart)"
                  + log);
        }
      }
    } catch (Failure f) {
      for (int h : made) {
        zelkTcpCli.jnClClose(h);
        zelkTcpCli.jnClTerm(h);
      }
      throw f;
    }
    return made.stream().mapToInt(Integer::intValue).toArray();
  }

  /** Runs one thread per connection and the progress line until every thread has ended. */
  private void drive(int[] handles, PrintStream err) {
    start = System.nanoTime();
    measureStart = start + s.warmupNs();
    end = s.count() < 0 ? measureStart + s.durationNs() : Long.MAX_VALUE;
    List<Thread> threads = new ArrayList<>();
    for (int w = 0; w < handles.length; w++) {
      int worker = w;
      histograms[w] = new Histogram(HISTOGRAM_DIGITS);
      Thread t = new Thread(() -> work(worker, handles[worker]), "zelk-load-" + w);
      t.setDaemon(true);
      threads.add(t);
      t.start();
    }
    long nextProgress = start + PROGRESS_INTERVAL_NS;
    long lastAnswered = 0;
    for (Thread t : threads) {
      while (true) {
        long wait = nextProgress - System.nanoTime();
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

  /** One connection's loop: wait for the message's time (with --rate), send, receive, verify. */
  private void work(int w, int h) {
    Histogram histogram = histograms[w];
    SplittableRandom random = new SplittableRandom(w * 0x9E3779B97F4A7C15L + 1);
    byte[] message = new byte[s.maxSize()];
    new Random(w).nextBytes(message);
    for (long slot = 0, sequence = 0; ; sequence++) {
      long due;
      if (s.rate() > 0) {
        // Message k of the whole run is due at start + k / rate; this connection sends
        // every C-th message, beginning with message w.
        due = start + (long) ((w + (double) slot++ * s.connections()) * 1e9 / s.rate());
        if (due >= end) return;
        for (long now; (now = System.nanoTime()) < due; ) LockSupport.parkNanos(due - now);
      } else {
        due = System.nanoTime();
        if (due >= end) return;
      }
      boolean measured = due >= measureStart;
      if (measured && s.count() >= 0 && tickets.getAndDecrement() <= 0) return;
      int size =
          s.minSize() == s.maxSize() ? s.minSize() : random.nextInt(s.minSize(), s.maxSize() + 1);
      // The message's number in its first bytes: an answer to an earlier message differs.
      long tag = sequence * s.connections() + w;
      for (int i = 0; i < Math.min(8, size); i++) message[i] = (byte) (tag >>> (8 * i));
      long sent = System.nanoTime();
      if (measured) measuredSent.incrementAndGet();
      if (zelkTcpCli.jnClSend(h, message, size) != 0) {
        if (!failed(h, ErrorKind.SEND)) return;
        continue;
      }
      byte[] answer = zelkTcpCli.jnClRecv(h);
      long done = System.nanoTime();
      if (answer == null) {
        if (!failed(h, ErrorKind.RECEIVE)) return;
        continue;
      }
      ErrorKind wrong = null;
      if (answer.length != size) {
        wrong = ErrorKind.LENGTH;
      } else if (!Arrays.equals(answer, 0, size, message, 0, size)) {
        wrong = ErrorKind.BYTES;
      } else if (zelkTcpCli.jnClGetComp(h) != (byte) s.comp()) {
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
  private boolean failed(int h, ErrorKind kind) {
    errors.incrementAndGet(kind.ordinal());
    zelkTcpCli.jnClClose(h);
    if (zelkTcpCli.jnClConnect(h, s.port(), s.timeout()) == 0) return true;
    errors.incrementAndGet(ErrorKind.CONNECT.ordinal());
    return false;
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
    j.append(",\"size\":{\"min\":").append(s.minSize());
    j.append(",\"max\":").append(s.maxSize()).append('}');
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
