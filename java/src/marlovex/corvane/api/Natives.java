package marlovex.corvane.api;

import java.lang.ref.Cleaner;

/** What the wrappers share: the cleaner that frees records nobody closed. */
final class Natives {
  /**
   * Runs a record's clean-up once its wrapper is unreachable and was never closed. Each action is
   * a state object that holds the handle, never the wrapper (which would stay reachable forever).
   */
  static final Cleaner CLEANER = Cleaner.create();

  private Natives() {}
}
