package zelkbench;

import java.io.IOException;

/** One connection doing round trips of one size, timed. */
abstract class RoundTrip implements AutoCloseable {
  /** One frame out, its echo back; false when the echo did not come whole. */
  abstract boolean once(int size) throws IOException;

  /** Round trips per second over measureMs, after warmMs of the same. */
  double rate(int size, int warmMs, int measureMs) throws IOException {
    long end = System.nanoTime() + warmMs * 1_000_000L;
    while (System.nanoTime() < end) {
      if (!once(size)) throw new IOException("round trip failed");
    }
    long t0 = System.nanoTime();
    end = t0 + measureMs * 1_000_000L;
    long n = 0;
    long now = t0;
    while (now < end) {
      if (!once(size)) throw new IOException("round trip failed");
      ++n;
      now = System.nanoTime();
    }
    return n / ((now - t0) / 1e9);
  }

  @Override
  public abstract void close();
}
