package marlovex.corvane.api;

import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.IntConsumer;

/**
 * The one-thread guard, the closed state and the close of a native record that a wrapper ({@link
 * ZelkClient}, {@link ZelkConnection}) owns: every call on the record but {@link #close()} goes
 * between {@link #enter} and {@link #leave()}; a second thread calling while one is inside gets an
 * {@link IllegalStateException}. The record is ended once, by {@link #close()} or, when the
 * wrapper becomes unreachable unclosed, by the cleaner.
 *
 * <p>Thread-safety: any thread; {@link #close()} at any time.
 */
final class RecordGuard {
  private final State state;
  private final Cleaner.Cleanable cleanable;
  private final ReentrantLock inUse = new ReentrantLock();
  private final String noun;

  // The handle and whether it was ended; never refers to the wrapper.
  private static final class State implements Runnable {
    final int handle;
    final IntConsumer end;
    final AtomicBoolean closed = new AtomicBoolean();

    State(int handle, IntConsumer end) {
      this.handle = handle;
      this.end = end;
    }

    @Override
    public void run() {
      if (closed.compareAndSet(false, true)) end.accept(handle);
    }
  }

  /**
   * @param owner the wrapper whose unreachability ends the record
   * @param handle the record's handle
   * @param end ends the record (a static native call: it must not refer to the owner); it must
   *     also wake a thread inside a call with the record
   * @param noun what the record is to its user ("client", "connection"), for messages
   */
  RecordGuard(Object owner, int handle, IntConsumer end, String noun) {
    this.state = new State(handle, end);
    this.cleanable = Natives.CLEANER.register(owner, state);
    this.noun = noun;
  }

  int handle() {
    return state.handle;
  }

  /**
   * Enters a call; the caller leaves with {@link #leave()} in a finally block.
   *
   * @throws IllegalStateException when another thread is inside a call
   * @throws ClosedException when the record was closed
   */
  void enter(String what) throws ClosedException {
    enterAny(what);
    if (state.closed.get()) {
      inUse.unlock();
      throw new ClosedException(what + ": the " + noun + " is closed", null);
    }
  }

  /**
   * Enters a call that also serves a closed record (it then reads nothing of it).
   *
   * @throws IllegalStateException when another thread is inside a call
   */
  void enterAny(String what) {
    if (!inUse.tryLock()) {
      throw new IllegalStateException(what + ": the " + noun + " is in use by another thread");
    }
  }

  void leave() {
    inUse.unlock();
  }

  boolean isClosed() {
    return state.closed.get();
  }

  /** Ends the record once; any thread; wakes a thread inside a call. */
  void close() {
    cleanable.clean();
  }
}
