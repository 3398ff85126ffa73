package marlovex.corvane.api;

import java.lang.ref.Cleaner;
import java.nio.charset.Charset;

/** What the wrappers share: the cleaner that frees records nobody closed, the system's charset. */
final class Natives {
  /**
   * Runs a record's clean-up once its wrapper is unreachable and was never closed. Each action is
   * a state object that holds the handle, never the wrapper (which would stay reachable forever).
   */
  static final Cleaner CLEANER = Cleaner.create();

  private Natives() {}

  /**
   * The system's code page ({@code native.encoding}), in which the libraries take command lines
   * and give the system's error texts; the default charset when it is unknown here.
   */
  static Charset nativeCharset() {
    String n = System.getProperty("native.encoding");
    try {
      return n == null ? Charset.defaultCharset() : Charset.forName(n);
    } catch (RuntimeException e) {
      return Charset.defaultCharset();
    }
  }
}
