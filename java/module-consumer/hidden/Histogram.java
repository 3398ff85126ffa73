package example;

/** Reaches into the histogram the module carries: must not compile. */
final class Histogram {
  Object copy = new marlovex.corvane.internal.hdrhistogram.Histogram(3);
}
