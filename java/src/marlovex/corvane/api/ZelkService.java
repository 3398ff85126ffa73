package marlovex.corvane.api;

import java.time.Duration;

/**
 * A running serve loop ({@link ZelkServer#serve}): closing it stops the server. Thread-safe.
 */
public interface ZelkService extends AutoCloseable {
  /**
   * Stops: the server stops accepting (its listener is ended, which wakes the accept), the
   * connections waiting for a frame are closed at once, the frames in flight (in a handler) are let
   * finish up to the grace ({@link ServeOptions#shutdownGrace}), each connection closed as its frame
   * is done, and the connections still in flight then are closed. No log line is written for the connections the stop closes.
   * Blocks until done; idempotent; any thread but a worker of this loop.
   */
  @Override
  void close();

  /**
   * Waits until the loop has stopped (by {@link #close()} from another thread).
   *
   * @param limit how long to wait at most
   * @return whether it has stopped
   * @throws InterruptedException when the waiting thread is interrupted
   */
  boolean awaitClose(Duration limit) throws InterruptedException;

  /** @return the connections open now: waiting for a frame or being served */
  int connections();

  /** @return whether {@link #close()} was called */
  boolean isClosed();
}
