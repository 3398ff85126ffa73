package marlovex.corvane.tool;

import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import java.util.SplittableRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.AtomicReference;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.LengthRefusedException;
import org.HdrHistogram.Histogram;

/**
 * One zelk load run as every load engine ({@link LoadDriver}) drives it: the schedule (when the
 * run starts, when measuring starts, when it ends, when each message is due at --rate), the
 * messages and how an answer is checked, and the measurements (counters, errors by kind, latency
 * histograms) that the progress line and the report read.
 *
 * <p>Thread-safe: counters are atomic, and each lane (a thread of the engine) records latencies in
 * a histogram of its own. {@link #begin} is called once, before any lane runs.
 */
final class LoadRun {
  /** How long answers may still come after --duration has passed; then the run is cut. */
  static final long END_GRACE_NS = TimeUnit.SECONDS.toNanos(1);

  /**
   * Messages that may fall short of those due at --rate with the rate still counted as reached:
   * this fraction of them, those due in RATE_LAG_NS (a scheduling delay at the very end), or one
   * per connection (the message each may hold when the run ends), whichever is most.
   */
  static final double RATE_SHORTFALL = 0.01;

  static final long RATE_LAG_NS = TimeUnit.MILLISECONDS.toNanos(20);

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

  private final LoadSettings s;
  private final AtomicLong tickets; // measured messages still to send (count mode)
  private final AtomicLong answered = new AtomicLong(); // verified answers, warm-up included
  private final AtomicLong measuredSent = new AtomicLong();
  private final AtomicLong measuredAnswered = new AtomicLong();
  private final AtomicLong lastMeasuredSent = new AtomicLong(Long.MIN_VALUE);
  private final AtomicLong lastMeasuredDone = new AtomicLong(Long.MIN_VALUE);
  private final AtomicLongArray errors = new AtomicLongArray(ErrorKind.values().length);
  private final AtomicReference<LengthRefusedException> refused = new AtomicReference<>();
  private final Histogram[] histograms;
  private volatile boolean cut; // the run is over: the engine closes its connections
  private long start; // System.nanoTime() when the first message is due
  private long measureStart;
  private long end; // duration mode: no message is sent from here on

  /**
   * A run of the given settings whose engine records from lanes threads (each lane's histogram is
   * made here, before the clock starts).
   */
  LoadRun(LoadSettings s, int lanes) {
    this.s = s;
    this.tickets = new AtomicLong(s.count());
    this.histograms = new Histogram[lanes];
    for (int i = 0; i < lanes; i++) histograms[i] = new Histogram(HISTOGRAM_DIGITS);
  }

  LoadSettings settings() {
    return s;
  }

  // ---------------------------------------------------------------- the schedule --

  /** Starts the clock at now (System.nanoTime()): the first message is due then. */
  void begin(long now) {
    start = now;
    measureStart = start + s.warmupNs();
    end = s.byDuration() ? measureStart + s.durationNs() : Long.MAX_VALUE;
  }

  long start() {
    return start;
  }

  long measureStart() {
    return measureStart;
  }

  /** By duration: the time from which no message is sent; otherwise Long.MAX_VALUE. */
  long end() {
    return end;
  }

  /** When the run is cut (its connections closed under the senders): END_GRACE_NS after end. */
  long cutAt() {
    return s.byDuration() ? end + END_GRACE_NS : Long.MAX_VALUE;
  }

  /**
   * At --rate, when the given message of a connection is due: message k of the whole run is due at
   * start + k / rate, and connection c sends every C-th message, beginning with message c.
   */
  long dueAt(int connection, long slot) {
    return start + (long) ((connection + (double) slot * s.connections()) * 1e9 / s.rate());
  }

  /** Whether a message due at this time is measured (it is past the warm-up). */
  boolean measured(long due) {
    return due >= measureStart;
  }

  /**
   * Takes one of the measured messages still to send; false when a run by count has none left
   * (the connection then stops). Always true in a run by duration.
   */
  boolean takeTicket() {
    return s.byDuration() || tickets.getAndDecrement() > 0;
  }

  /** Whether the engine must stop: the run was cut, or a message was refused. */
  boolean halted() {
    return cut || refused.get() != null;
  }

  /** Ends the run: from now on {@link #halted} and {@link #isCut} are true. */
  void cut() {
    cut = true;
  }

  boolean isCut() {
    return cut;
  }

  // ---------------------------------------------------------------- the messages --

  /**
   * A connection's message buffer: the --payload, or random bytes of the largest size (each
   * connection's own, seeded by its number).
   */
  byte[] buffer(int connection) {
    if (s.payload() != null) return s.payload();
    byte[] b = new byte[s.maxSize()];
    new Random(connection).nextBytes(b);
    return b;
  }

  /** A connection's random sizes, seeded by its number. */
  static SplittableRandom sizes(int connection) {
    return new SplittableRandom(connection * 0x9E3779B97F4A7C15L + 1);
  }

  /**
   * Message number sequence of a connection, made in its buffer: the payload as it is, or a size
   * picked from the range with the message's number in its first bytes, so that an answer to an
   * earlier message differs.
   */
  byte[] message(byte[] buffer, SplittableRandom random, int connection, long sequence) {
    if (s.payload() != null) return buffer;
    int size =
        s.minSize() == s.maxSize() ? s.minSize() : random.nextInt(s.minSize(), s.maxSize() + 1);
    long tag = sequence * s.connections() + connection;
    for (int i = 0; i < Math.min(8, size); i++) buffer[i] = (byte) (tag >>> (8 * i));
    return size == buffer.length ? buffer : Arrays.copyOf(buffer, size);
  }

  /** What is wrong with the answer to message, or null when it is its echo. */
  ErrorKind check(Frame answer, byte[] message) {
    if (answer.length() != message.length) return ErrorKind.LENGTH;
    if (!Arrays.equals(answer.payload(), message)) return ErrorKind.BYTES;
    if (answer.comp() != s.comp()) return ErrorKind.COMP;
    return null;
  }

  // ------------------------------------------------------------ the measurements --

  /** A message goes out at time sent. */
  void sending(long sent, boolean measured) {
    if (measured) {
      measuredSent.incrementAndGet();
      lastMeasuredSent.accumulateAndGet(sent, Math::max);
    }
  }

  /**
   * A verified answer came at done to a message due at due and sent at sent; its latency goes
   * into the lane's histogram (counted from when it was due at --rate, else from its send).
   */
  void answered(int lane, long due, long sent, long done, boolean measured) {
    answered.incrementAndGet();
    if (measured) {
      histograms[lane].recordValue(done - (s.constantRate() ? due : sent));
      measuredAnswered.incrementAndGet();
      lastMeasuredDone.accumulateAndGet(done, Math::max);
    }
  }

  void error(ErrorKind kind) {
    errors.incrementAndGet(kind.ordinal());
  }

  /** The client refused a message: the run ends with that refusal. */
  void refuse(LengthRefusedException e) {
    refused.compareAndSet(null, e);
  }

  /** The refusal that ended the run, or null. */
  LengthRefusedException refusal() {
    return refused.get();
  }

  /** Verified answers so far, the warm-up's included. */
  long answeredSoFar() {
    return answered.get();
  }

  long measuredSent() {
    return measuredSent.get();
  }

  long measuredAnswered() {
    return measuredAnswered.get();
  }

  long errors(ErrorKind kind) {
    return errors.get(kind.ordinal());
  }

  long totalErrors() {
    long n = 0;
    for (int i = 0; i < errors.length(); i++) n += errors.get(i);
    return n;
  }

  /** Every lane's latencies in one histogram. */
  Histogram merged() {
    Histogram all = new Histogram(HISTOGRAM_DIGITS);
    for (Histogram h : histograms) all.add(h);
    return all;
  }

  /**
   * Messages due at --rate from the start of measuring until the end (by duration) or until the
   * last measured message went out (by count).
   */
  private long dueMessages() {
    long until = s.byDuration() ? end : lastMeasuredSent.get() + 1;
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

  /** Seconds from the start of measuring to the last measured answer. */
  double measuredSeconds() {
    long last = lastMeasuredDone.get();
    return last == Long.MIN_VALUE ? 0 : Math.max(0, last - measureStart) / 1e9;
  }

  double throughput() {
    double t = measuredSeconds();
    return t > 0 ? measuredAnswered.get() / t : 0;
  }
}
