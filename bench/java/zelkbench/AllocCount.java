package zelkbench;

/**
 * The counters of the counting allocator (bench/alloc_count.cpp), which must be preloaded
 * (LD_PRELOAD) into this JVM and named by the system property zelkbench.alloc.
 */
final class AllocCount {
  private AllocCount() {}

  /** Registers snapshot(); throws when the allocator is not preloaded, so no count is faked. */
  static void load() {
    String lib = System.getProperty("zelkbench.alloc");
    String preload = System.getenv("LD_PRELOAD");
    if (lib == null || preload == null || !preload.contains(lib)) {
      throw new IllegalStateException("the counting allocator is not preloaded");
    }
    System.load(lib);
  }

  /** {client allocations, client frees, server allocations, server frees} so far. */
  static native long[] snapshot();
}
