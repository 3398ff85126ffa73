package marlovex.corvane;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the native libraries and remembers which were loaded, in load order. Placeholder: it loads
 * through {@link System#loadLibrary}, counts the three zelk libraries as loaded once asked (their
 * classes load them themselves), finds each file on {@code java.library.path} and knows no
 * versions. Thread-safe.
 */
public final class NativeLoader {
  /** One loaded library: its name ("zelkSvr"), the file it came from, its version. */
  public record Loaded(String name, Path path, String version) {}

  private static final List<String> NAMES =
      new ArrayList<>(List.of("zelkSvr", "zelkCli", "zelkExec"));

  private NativeLoader() {}

  /** Loads the library {@code name} as {@link System#loadLibrary} does, and records it. */
  public static void load(String name) {
    System.loadLibrary(name);
    synchronized (NAMES) {
      if (!NAMES.contains(name)) NAMES.add(name);
    }
  }

  /** The libraries loaded so far through {@link #load}, in load order. */
  public static List<Loaded> loaded() {
    List<Loaded> result = new ArrayList<>();
    synchronized (NAMES) {
      for (String name : NAMES) {
        Path path = null;
        for (String dir : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
          Path p = Path.of(dir.isEmpty() ? "." : dir, System.mapLibraryName(name));
          if (Files.exists(p)) {
            path = p.toAbsolutePath().normalize();
            break;
          }
        }
        result.add(new Loaded(name, path, "unknown"));
      }
    }
    return result;
  }
}
