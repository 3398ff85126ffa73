package marlovex.corvane;

/**
 * The process launcher: run a command line through the command interpreter, start a program
 * without a window in a working directory, wait for it with a time limit, end it. Every method is
 * a thin call into the native library {@code zelkExec}.
 *
 * <p>Texts are passed as bytes of the system's code page with an explicit length of 1 to 511
 * bytes; a zero byte ends the text early. A process handle is a {@code long}; -1 means "no
 * process". A handle is closed by the {@link #jnWait} or {@link #jnTerm} call that returns
 * anything but -9999 or 125, and must not be used afterwards. A failed start is written to {@code
 * runhost.log} in the process's current directory (the first line of a run replaces the file).
 */
public final class zelkExec {
  static {
    NativeLoader.load("zelkExec");
  }

  private zelkExec() {}

  /**
   * Runs the first {@code length} bytes of {@code command} through the command interpreter and
   * waits until it ends.
   *
   * @param command the command line, bytes of the system's code page
   * @param length how many bytes of {@code command} to use, 1 to 511
   * @return the interpreter's exit status; -1 when {@code length} lies outside 1..511 or no
   *     interpreter could be started
   */
  public static native int jnSystem(byte[] command, int length);

  /**
   * Starts a program without a window. Its first word names the program; it runs in {@code
   * directory}, with this process's environment and inheritable handles.
   *
   * @param command the command line, bytes of the system's code page
   * @param commandLength how many bytes of {@code command} to use, 1 to 511
   * @param directory the working directory, bytes of the system's code page
   * @param directoryLength how many bytes of {@code directory} to use, 1 to 511
   * @return the process handle; -1 when {@code commandLength} lies outside 1..511 or the start
   *     failed (logged); -2 when {@code directoryLength} lies outside 1..511
   */
  public static native long jnExecute(
      byte[] command, int commandLength, byte[] directory, int directoryLength);

  /**
   * Waits for the process at most {@code milliseconds} (-1: without limit; 0: test once).
   *
   * @param handle the process handle from {@link #jnExecute}
   * @param milliseconds the longest wait
   * @return its exit code; -9999 when it still runs (the handle stays open); 125 for the handle
   *     -1; 127 when the wait failed or the handle was refused
   */
  public static native int jnWait(long handle, int milliseconds);

  /**
   * Ends the process: gives it 200 ms to end by itself, then terminates it.
   *
   * @param handle the process handle from {@link #jnExecute}
   * @return its exit code if it ended within the 200 ms; 555 when it was terminated; 125 for the
   *     handle -1; 127 when the wait failed, the handle was refused or the process could not be
   *     ended (it runs on, {@link #jnLastFailure} then gives step 2 and the error); the handle is
   *     closed in every case
   */
  public static native int jnTerm(long handle);

  // ------------------------------------------------------ failure causes --

  /**
   * The calling thread's last failed start ({@link #jnExecute}): the step (1, the start) in the
   * high 32 bits, the system's error number in the low 32 bits. Each {@link #jnExecute} forgets
   * the calling thread's earlier failure when it starts.
   *
   * @return the step and error packed, 0 when none is kept
   */
  public static native long jnLastFailure();

  /**
   * The line of {@code runhost.log} that the failure {@link #jnLastFailure} gives wrote, as
   * written (its trailing blank included), without its line end.
   *
   * @return the line's bytes, null when no failure is kept
   */
  public static native byte[] jnFailureLine();

  /**
   * The system's text for an error number as the failures of this library carry them.
   *
   * @param error the error number of a kept failure
   * @return the text in the system's code page, without a line end
   */
  public static native byte[] jnErrorText(int error);

  // ---------------------------------------------------------- the log directory --

  /**
   * The directory this library writes {@code runhost.log} to: the one it read when it loaded (the
   * system property {@code zelk.log.dir}, else the environment variable {@code ZELK_LOG_DIR}).
   *
   * @return the directory in UTF-8; empty for the process's current directory
   */
  public static native byte[] jnLogDir();

  /**
   * Whether this library can write its log now, checked by this call: the directory of {@link
   * #jnLogDir} exists, is a directory and lets this process create files.
   *
   * @return 0 when it can; else the system's error number that says why not (missing, not a
   *     directory, not writable, or a name too long for a path), whose text {@link
   *     #jnErrorText} gives
   */
  public static native int jnLogDirError();
}
