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

  /**
   * At --rate, how late a message may go out and the sending still count as on schedule: a
   * scheduling delay, a collection pause.
   */
  static final long BEHIND_TOLERANCE_NS = TimeUnit.MILLISECONDS.toNanos(100);

  /**
   * At --rate, how long the sending may stay more than BEHIND_TOLERANCE_NS behind the schedule
   * before the run fails for it (however well it catches up later).
   */
  static final long BEHIND_LIMIT_NS = TimeUnit.SECONDS.toNanos(1);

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
  private final AtomicLongArray nextDue; // per connection, at --rate; Long.MAX_VALUE: none
  private final AtomicLong latest = new AtomicLong(); // the latest a measured message went out
  private volatile boolean cut; // the run is over: the engine closes its connections
  private volatile long interruptedAt; // System.nanoTime() of an interrupt, 0 for none
  // The judge's, on the command's thread: since when the sending is behind (0: it is not), and
  // the longest stretch it was, with its start.
  private long behindSince;
  private long longestBehind;
  private long longestBehindFrom;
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
    this.nextDue = new AtomicLongArray(s.connections());
    for (int i = 0; i < s.connections(); i++) nextDue.set(i, Long.MAX_VALUE);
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

  /** The run was interrupted (Ctrl-C): it is cut, and messages in flight are not counted. */
  void interrupt(long now) {
    interruptedAt = now;
    cut = true;
  }

  /** Whether the run was interrupted. */
  boolean interrupted() {
    return interruptedAt != 0;
  }

  /** Seconds from the start to the interrupt (0 when it came before the start). */
  double interruptedAfter() {
    return start == 0 ? 0 : Math.max(0, interruptedAt - start) / 1e9;
  }

  // --------------------------------------------------- keeping to the schedule --

  /**
   * At --rate: the next message of a connection is due at time due (Long.MAX_VALUE when it sends
   * no more). The engine says so as soon as it knows, so that the judge sees a connection that
   * is held up (by an answer that is late) before it sends again.
   */
  void nextDue(int connection, long due) {
    nextDue.set(connection, due);
  }

  /** How far behind the schedule the sending is at now: the most any next message is overdue. */
  long behind(long now) {
    long earliest = Long.MAX_VALUE;
    for (int i = 0; i < nextDue.length(); i++) earliest = Math.min(earliest, nextDue.get(i));
    return earliest == Long.MAX_VALUE ? 0 : Math.max(0, now - earliest);
  }

  /**
   * The judge, called on one thread as the run goes (often, against BEHIND_LIMIT_NS): at --rate,
   * whether the sending has now been more than BEHIND_TOLERANCE_NS behind the schedule for
   * longer than BEHIND_LIMIT_NS in one stretch (from when measuring starts). Keeps the longest
   * such stretch for the report.
   *
   * @return true the first time the stretch under way goes past the limit
   */
  boolean judge(long now) {
    if (!s.constantRate() || now < measureStart || now >= end || cut) return false;
    long behind = behind(now);
    if (behind <= BEHIND_TOLERANCE_NS) {
      behindSince = 0;
      return false;
    }
    // Behind since the overdue message's time plus the tolerance.
    long since = Math.max(measureStart, now - behind + BEHIND_TOLERANCE_NS);
    if (behindSince == 0 || since < behindSince) behindSince = since;
    long stretch = now - behindSince;
    boolean wasWithin = longestBehind <= BEHIND_LIMIT_NS;
    if (stretch > longestBehind) {
      longestBehind = stretch;
      longestBehindFrom = behindSince;
    }
    return wasWithin && longestBehind > BEHIND_LIMIT_NS;
  }

  /** Whether the sending stayed behind the schedule for longer than BEHIND_LIMIT_NS. */
  boolean fellBehind() {
    return longestBehind > BEHIND_LIMIT_NS;
  }

  /** The longest stretch the sending was more than BEHIND_TOLERANCE_NS behind, in seconds. */
  double longestBehindSeconds() {
    return longestBehind / 1e9;
  }

  /** When that stretch began, in seconds from the start. */
  double longestBehindFrom() {
    return (longestBehindFrom - start) / 1e9;
  }

  /** The latest a measured message went out against its due time, in seconds. */
  double latestSeconds() {
    return latest.get() / 1e9;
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
    if (answer.comp() != s.comp().wire()) return ErrorKind.COMP;
    return null;
  }

  // ------------------------------------------------------------ the measurements --

  /** A message due at due goes out at time sent. */
  void sending(long due, long sent, boolean measured) {
    if (measured) {
      measuredSent.incrementAndGet();
      lastMeasuredSent.accumulateAndGet(sent, Math::max);
      if (s.constantRate()) latest.accumulateAndGet(sent - due, Math::max);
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
    if (interrupted()) until = Math.min(until, interruptedAt);
    return slotsBefore(until) - slotsBefore(measureStart);
  }

  /** How many messages of the schedule are due before time t. */
  private long slotsBefore(long t) {
    return t <= start ? 0 : (long) Math.ceil((t - start) * s.rate() / 1e9);
  }

  /**
   * Whether the messages went out at --rate: none, or few, of those due were not sent by the end,
   * and the sending never stayed behind the schedule for long ({@link #fellBehind}).
   */
  boolean rateReached() {
    return !fellBehind() && enoughSent();
  }

  /** Whether none, or few, of the messages due were not sent by the end. */
  private boolean enoughSent() {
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
