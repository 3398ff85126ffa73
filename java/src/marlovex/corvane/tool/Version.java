package marlovex.corvane.tool;

import java.io.PrintStream;
import java.net.URISyntaxException;
import java.nio.file.Path;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import marlovex.corvane.NativeLoader;
import marlovex.corvane.api.ZelkLogs;

/**
 * zelk --version: the jar's version and where it lies, the JVM, then each native library's path
 * and version ("zelkSvr   /path/libzelkSvr.so (version 0.1)"), in load order, each followed by
 * where it writes its log ("log: /path/svrError.log", with the reason when it cannot). Every
 * library is loaded first (by initialising the class that owns it), so the list is complete
 * whatever command ran before. Not thread-safe (one command per process).
 */
final class Version {
  /** The classes whose initialisation loads one native library each, in load order. */
  static final List<String> LIBRARY_CLASSES =
      List.of(
          "marlovex.corvane.zelkTcpSvr",
          "marlovex.corvane.zelkTcpCli",
          "marlovex.corvane.zelkExec");

  /** Shown where a version or a path is not known. */
  static final String UNKNOWN = "unknown";

  private Version() {}

  /**
   * Prints the versions to out; a library that would not load is named on err (status 1), each
   * failure once: a library that failed for the same reasons as one before gets one line.
   */
  static int print(PrintStream out, PrintStream err) {
    int status = 0;
    List<String> reasons = new ArrayList<>();
    for (String name : LIBRARY_CLASSES) {
      try {
        Class.forName(name, true, Version.class.getClassLoader());
      } catch (ClassNotFoundException | LinkageError e) {
        String lib = libraryOf(e.getMessage());
        String reason = lib == null ? e.getMessage() : sameFor(e.getMessage(), lib);
        if (lib != null && reasons.contains(reason)) {
          err.println("zelk: no native library " + lib + " either, for the same reasons");
        } else {
          err.println("zelk: " + e.getMessage());
        }
        reasons.add(reason);
        status = Zelk.FAILED;
      }
    }
    String version = version();
    out.println("zelk " + (version == null ? UNKNOWN : version) + " (" + jar() + ")");
    out.println(
        "Java "
            + System.getProperty("java.version")
            + " ("
            + System.getProperty("java.vm.name")
            + ", "
            + System.getProperty("os.arch")
            + ")");
    for (NativeLoader.Loaded lib : NativeLoader.loaded()) {
      out.println(
          String.format(
              "%-9s %s (version %s)",
              lib.name(),
              lib.path() == null ? UNKNOWN : lib.path(),
              lib.version() == null ? UNKNOWN : lib.version()));
      String log = logLine(lib.name());
      if (log != null) out.println(String.format("%-9s %s", "", log));
    }
    return status;
  }

  /** Where a loaded library writes its log ("log: /dir/svrError.log"), or null for none. */
  static String logLine(String library) {
    for (ZelkLogs.Library l : ZelkLogs.Library.values()) {
      if (!l.libraryName().equals(library)) continue;
      ZelkLogs.Log log = ZelkLogs.of(l);
      return "log: "
          + log.path()
          + log.problem().map(p -> " (cannot be written: " + p + ")").orElse("");
    }
    return null;
  }

  /**
   * The jar's version: on the module path the module's (its descriptor carries it), on the class
   * path the manifest's Implementation-Version; null when neither says.
   */
  static String version() {
    Module m = Zelk.class.getModule();
    if (m.isNamed() && m.getDescriptor() != null) {
      Optional<String> v = m.getDescriptor().rawVersion();
      if (v.isPresent()) return v.get();
    }
    return Zelk.class.getPackage().getImplementationVersion();
  }

  // The library a loader message names ("no native library zelkSvr could be loaded; ..."), or null.
  static String libraryOf(String message) {
    Matcher m = NO_LIBRARY.matcher(message == null ? "" : message);
    return m.lookingAt() ? m.group(1) : null;
  }

  private static final Pattern NO_LIBRARY = Pattern.compile("no native library (\\S+) could be loaded");

  // The message with the library's names taken out, so that two libraries' failures compare.
  static String sameFor(String message, String lib) {
    return message.replace(System.mapLibraryName(lib), "<file>").replace(lib, "<library>");
  }

  private static String jar() {
    try {
      CodeSource src = Zelk.class.getProtectionDomain().getCodeSource();
      return src == null ? UNKNOWN : Path.of(src.getLocation().toURI()).toString();
    } catch (URISyntaxException | RuntimeException e) {
      return UNKNOWN;
    }
  }
}
