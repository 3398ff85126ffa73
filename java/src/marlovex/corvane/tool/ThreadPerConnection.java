package marlovex.corvane.tool;

import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.concurrent.locks.LockSupport;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.LengthRefusedException;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkException;

/**
 * zelk load's engine of one {@link ZelkClient} and one thread per connection: each thread waits
 * for its message's time (with --rate), sends it, receives the answer and checks it, then goes on
 * with the next. After a failed send or receive the connection is closed and made again; one that
 * cannot be made again ends its thread (a connect error).
 *
 * <p>The threads share only the run's atomic measurements and the table of clients, which a cut
 * sweeps from the command's thread.
 */
final class ThreadPerConnection implements LoadDriver {
  private final LoadRun run;
  private final LoadSettings s;
  private final AtomicReferenceArray<ZelkClient> clients;
  private final CountDownLatch ended;

  ThreadPerConnection(LoadRun run) {
    this.run = run;
    this.s = run.settings();
    this.clients = new AtomicReferenceArray<>(s.connections());
    this.ended = new CountDownLatch(s.connections());
  }

  /** The run's lanes: one per connection, each connection's thread recording in its own. */
  static int lanes(LoadSettings s) {
    return s.connections();
  }

  /** One client per connection, made one after another; all closed again when one fails. */
  @Override
  public void connect() throws UsageError, Failure {
    try {
      for (int i = 0; i < s.connections(); i++) {
        clients.set(i, s.server().connect(s.comp().wire(), s.limits()));
      }
    } catch (ZelkException e) {
      close();
      throw Failure.of(e);
    } catch (UsageError e) {
      close();
      throw e;
    }
  }

  @Override
  public void start() {
    // Everything the threads need is made before the clock starts.
    List<Thread> threads = new ArrayList<>();
    for (int w = 0; w < s.connections(); w++) {
      int worker = w;
      Thread t =
          new Thread(
              () -> {
                try {
                  work(worker);
                } finally {
                  run.nextDue(worker, Long.MAX_VALUE);
                  ended.countDown();
                }
              },
              "zelk-load-" + w);
      t.setDaemon(true);
      threads.add(t);
    }
    run.begin(System.nanoTime());
    for (Thread t : threads) t.start(); // the run's times are seen by each thread
  }

  @Override
  public boolean awaitEnd(long nanos) throws InterruptedException {
    return ended.await(Math.max(0, nanos), TimeUnit.NANOSECONDS);
  }

  @Override
  public void cut() {
    close();
  }

  @Override
  public void close() {
    for (int i = 0; i < clients.length(); i++) {
      ZelkClient c = clients.getAndSet(i, null);
      if (c != null) c.close();
    }
  }

  /** One connection's loop: wait for the message's time (with --rate), send, receive, verify. */
  private void work(int w) {
    SplittableRandom random = LoadRun.sizes(w);
    byte[] buffer = run.buffer(w);
    long end = run.end();
    for (long slot = 0, sequence = 0; !run.halted(); sequence++) {
      long due;
      if (s.constantRate()) {
        due = run.dueAt(w, slot++);
        run.nextDue(w, due);
        if (due >= end) return;
        for (long now; (now = System.nanoTime()) < due; ) LockSupport.parkNanos(due - now);
        // Behind the schedule, messages still due before the end are not sent after it.
        if (System.nanoTime() >= end) return;
      } else {
        due = System.nanoTime();
        if (due >= end) return;
      }
      boolean measured = run.measured(due);
      if (measured && !run.takeTicket()) return;
      byte[] message = run.message(buffer, random, w, sequence);
      ZelkClient c = clients.get(w);
      if (c == null) return; // closed by the cut
      long sent = System.nanoTime();
      run.sending(due, sent, measured);
      try {
        c.send(message);
      } catch (LengthRefusedException e) {
        run.refuse(e);
        return;
      } catch (ZelkException e) {
        if (run.isCut() || !failed(w, LoadRun.ErrorKind.SEND)) return;
        continue;
      }
      // While the answer is awaited, the next message's time may pass: the judge sees that.
      if (s.constantRate()) run.nextDue(w, run.dueAt(w, slot));
      Frame answer;
      try {
        answer = c.receive();
      } catch (ZelkException e) {
        if (run.isCut()) {
          // No answer by the end of a run by duration; one in flight at an interrupt is
          // neither answered nor an error.
          if (!run.interrupted()) run.error(LoadRun.ErrorKind.RECEIVE);
          return;
        }
        if (!failed(w, LoadRun.ErrorKind.RECEIVE)) return;
        continue;
      }
      long done = System.nanoTime();
      LoadRun.ErrorKind wrong = run.check(answer, message);
      if (wrong != null) {
        run.error(wrong);
        continue;
      }
      run.answered(w, due, sent, done, measured);
    }
  }

  /**
   * Counts a failed send or receive, then closes the connection and makes it again.
   *
   * @return false when it could not be made again (counted as a connect error): the thread ends
   */
  private boolean failed(int w, LoadRun.ErrorKind kind) {
    run.error(kind);
    ZelkClient old = clients.get(w);
    if (old != null) old.close();
    try {
      ZelkClient c = s.server().connect(s.comp().wire(), s.limits());
      // The cut may have swept the table meanwhile: then this client is closed here.
      if (!clients.compareAndSet(w, old, c) || run.isCut()) {
        c.close();
        return false;
      }
      return true;
    } catch (ZelkException | UsageError | RuntimeException e) {
      run.error(LoadRun.ErrorKind.CONNECT);
      return false;
    }
  }
}
