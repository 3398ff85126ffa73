package marlovex.corvane.api;

import java.io.UncheckedIOException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.TimeUnit;
import marlovex.corvane.NativeText;
import marlovex.corvane.zelkExec;

/**
 * A program started by the process library, shaped like {@link java.lang.Process}: {@link
 * #waitFor(Duration)}, {@link #exitValue()}, {@link #destroy()}, {@link #isAlive()}. The library's
 * reserved results (still running, terminated, no process) never appear as exit codes: they are
 * the states these methods report.
 *
 * <pre>{@code
 * ZelkProcess p = ZelkProcess.start("sleep 30", Path.of("."));
 * if (!p.waitFor(Duration.ofMillis(500))) p.destroy();
 * }</pre>
 *
 * <p>Command lines and directories are encoded in the system's code page ({@code native.encoding})
 * and must take 1 to {@value #MAX_TEXT_LENGTH} bytes; the first word of a command line names the
 * program, split by the Windows rules on every system, and no shell is involved.
 *
 * <p>An exit code of 127 is the program's own: the library gives 127 for a failed wait as well,
 * which cannot happen to a handle this object owns and has not closed, and from {@link #destroy()}
 * for a termination the system refused (the program then runs on).
 *
 * <p>Thread-safety: every method may be called from any thread at any time; {@link #destroy()}
 * ends a {@link #waitFor} blocked in another thread within {@value #WAIT_SLICE_MS} ms.
 */
public final class ZelkProcess {
  /** The longest command line or directory, in bytes of the system's code page. */
  public static final int MAX_TEXT_LENGTH = 511;

  /** Waits are made of slices this long, between which another thread may end the process. */
  public static final int WAIT_SLICE_MS = 100;

  // The library's results that are not exit codes.
  private static final int STILL_RUNNING = -9999;
  private static final int TERMINATED = 555;
  private static final int WAIT_FAILED = 127;

  private final State state;

  // The handle, and what became of it; the lock of every call. Never refers to the wrapper.
  private static final class State implements Runnable {
    final long handle;
    boolean open = true; // guarded by this
    boolean terminated; // guarded by this
    boolean lost; // guarded by this; destroy() could not end it: it runs on, no longer tracked
    int exitCode; // guarded by this; meaningful once !open && !terminated

    State(long handle) {
      this.handle = handle;
    }

    // One wait of at most ms (0: test); true when the process has ended. Caller holds this.
    boolean poll(int ms) {
      if (!open) return true;
      int r = zelkExec.jnWait(handle, ms);
      if (r == STILL_RUNNING) return false;
      open = false; // every other result closed the handle
      exitCode = r;
      return true;
    }

    // An unreachable, never awaited process: release the handle if it has ended; a running one
    // keeps running, as with java.lang.Process.
    @Override
    public synchronized void run() {
      poll(0);
    }
  }

  private ZelkProcess(long handle) {
    this.state = new State(handle);
    Natives.CLEANER.register(this, state);
  }

  private static byte[] encode(String what, String text) {
    byte[] b = text.getBytes(NativeText.charset());
    if (b.length < 1 || b.length > MAX_TEXT_LENGTH || text.indexOf('\0') >= 0) {
      throw new IllegalArgumentException(what + " must take 1.." + MAX_TEXT_LENGTH
          + " bytes without a zero byte, not " + b.length);
    }
    return b;
  }

  /**
   * Starts a program without a window, in {@code directory}, with this process's environment. Does
   * not wait for it.
   *
   * @param commandLine the program and its arguments (the first word names the program), at most
   *     511 bytes in the system's encoding
   * @param directory the working directory
   * @return the started process
   * @throws ProcessStartException when it could not be started: its message with the system's
   *     text for the error, its cause an {@link java.io.IOException} with that text; carries the
   *     line the start wrote to {@code runhost.log}
   * @throws IllegalArgumentException when the command line or directory is empty, too long or
   *     holds a zero
   */
  public static ZelkProcess start(String commandLine, Path directory) throws ProcessStartException {
    byte[] cmd = encode("the command line", commandLine);
    byte[] dir = encode("the directory", directory.toString());
    long h = zelkExec.jnExecute(cmd, cmd.length, dir, dir.length);
    if (h == -1 || h == -2) {
      throw Failures.start(commandLine, directory.toString(), NativeFailure.Library.PROCESS.last(0));
    }
    return new ZelkProcess(h);
  }

  /**
   * Runs {@code commandLine} through the command interpreter ({@code /bin/sh -c}; {@code cmd /c}
   * on Windows) and waits until it ends.
   *
   * @param commandLine the command line, at most 511 bytes in the system's encoding
   * @return the interpreter's exit status
   * @throws ProcessStartException when no interpreter could be started
   */
  public static int system(String commandLine) throws ProcessStartException {
    byte[] cmd = encode("the command line", commandLine);
    int rc = zelkExec.jnSystem(cmd, cmd.length);
    if (rc == -1) throw new ProcessStartException("no command interpreter for: " + commandLine, null);
    return rc;
  }

  /**
   * Waits until the process ends or {@code limit} passes.
   *
   * @param limit the longest wait; zero or negative tests once
   * @return true when it has ended (also when it had before the call)
   * @throws InterruptedException when this thread is interrupted while waiting
   */
  public boolean waitFor(Duration limit) throws InterruptedException {
    long deadline = System.nanoTime() + Math.max(0, limit.toNanos());
    while (true) {
      if (Thread.interrupted()) throw new InterruptedException();
      long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
      synchronized (state) {
        if (state.poll((int) Math.max(0, Math.min(left, WAIT_SLICE_MS)))) return true;
      }
      if (left <= 0) return false;
    }
  }

  /**
   * Waits without a limit until the process ends.
   *
   * @return its exit code
   * @throws IllegalStateException when {@link #destroy()} terminated it: it left no exit code
   * @throws InterruptedException when this thread is interrupted while waiting
   */
  public int waitFor() throws InterruptedException {
    while (!waitFor(Duration.ofMillis(WAIT_SLICE_MS))) {
      // the next slice
    }
    return exitValue();
  }

  /**
   * @return the exit code of the ended process
   * @throws IllegalThreadStateException while it still runs
   * @throws IllegalStateException when {@link #destroy()} terminated it: it left no exit code
   */
  public int exitValue() {
    synchronized (state) {
      if (state.lost) {
        throw new IllegalThreadStateException("destroy() could not end the process: not tracked");
      }
      if (!state.poll(0)) throw new IllegalThreadStateException("the process is still running");
      if (state.terminated) throw new IllegalStateException("terminated by destroy(): no exit code");
      return state.exitCode;
    }
  }

  /**
   * @return true while the process runs (does not block); also after a {@link #destroy()} that
   *     could not end it, when it is no longer tracked
   */
  public boolean isAlive() {
    synchronized (state) {
      return state.lost || !state.poll(0);
    }
  }

  /**
   * @return true when {@link #destroy()} had to terminate the process (it did not end within the
   *     library's 200 ms grace)
   */
  public boolean wasTerminated() {
    synchronized (state) {
      return state.terminated;
    }
  }

  /**
   * Ends the process: gives it 200 ms to end by itself, then terminates it. Blocks up to those 200
   * ms, and up to 2 s more for a terminated process to be gone. Does nothing when it has already
   * ended.
   *
   * @throws UncheckedIOException when the system refused to terminate it (its cause a {@link
   *     ZelkException} with the system's text for the error): it runs on, no longer tracked
   */
  public void destroy() {
    synchronized (state) {
      if (!state.open) return;
      int r = zelkExec.jnTerm(state.handle);
      state.open = false;
      if (r == TERMINATED) {
        state.terminated = true;
        return;
      }
      if (r == WAIT_FAILED) {
        NativeFailure f = NativeFailure.Library.PROCESS.last(0);
        if (f.is(NativeFailure.PROCESS_KILL)) {
          state.lost = true;
          throw new UncheckedIOException(
              new ZelkException("destroy: the process could not be terminated" + f.reason(), null));
        }
      }
      state.exitCode = r;
    }
  }
}
