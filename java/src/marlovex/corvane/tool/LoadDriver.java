package marlovex.corvane.tool;

/**
 * A load engine: what sends zelk load's messages on its connections and receives their answers.
 * The command ({@link Load}) parses the options, watches the clock (progress, the end of a run by
 * duration, an interrupt) and reports; the engine only moves messages, by the run's schedule
 * ({@link LoadRun#dueAt}, {@link LoadRun#takeTicket}) and into its measurements ({@link
 * LoadRun#sending}, {@link LoadRun#answered}, {@link LoadRun#error}), so engines with other
 * threading (one thread per connection, or many connections per thread) run behind the same
 * parsing and report.
 *
 * <p>The command calls, from one thread: {@link #connect}, then {@link #start}, then {@link
 * #awaitEnd} until it returns true (with {@link #cut} in between when the run must end now), and
 * {@link #close} in every case, also after a failed connect.
 */
interface LoadDriver {
  /**
   * Makes every connection before the clock starts.
   *
   * @throws UsageError an argument the API refused (a time limit it would change)
   * @throws Failure a connection that could not be made; those made are closed again
   */
  void connect() throws UsageError, Failure;

  /** Starts the clock ({@link LoadRun#begin}) and the sending; returns at once. */
  void start();

  /**
   * Waits at most nanos (0: not at all) for the sending to end: the count is sent and answered,
   * the duration has passed, or the run was halted.
   *
   * @return true when every connection's work has ended
   */
  boolean awaitEnd(long nanos) throws InterruptedException;

  /**
   * Ends the run now ({@link LoadRun#cut} is already set): closes the connections under the
   * senders, so that a receive still waiting for its answer ends (counted as a receive error).
   */
  void cut();

  /** Closes every connection still open. Idempotent. */
  void close();
}
