package marlovex.corvane.tool;

import java.io.PrintStream;
import java.net.URISyntaxException;
import java.nio.file.Path;
import java.security.CodeSource;
import java.util.List;
import marlovex.corvane.NativeLoader;

/**
 * zelk --version: the jar's version and where it lies, the JVM, then each native library's path
 * and version ("zelkSvr   /path/libzelkSvr.so (version 0.1)"), in load order. Every library is loaded first (by initialising the class that owns it),
 * so the list is complete whatever command ran before. Not thread-safe (one command per process).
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

  /** Prints the versions to out; a library that would not load is named on err (status 1). */
  static int print(PrintStream out, PrintStream err) {
    int status = 0;
    for (String name : LIBRARY_CLASSES) {
      try {
        Class.forName(name, true, Version.class.getClassLoader());
      } catch (ClassNotFoundException | LinkageError e) {
        err.println("zelk: " + name + " could not load its library: " + e.getMessage());
        status = Zelk.FAILED;
      }
    }
    String version = Zelk.class.getPackage().getImplementationVersion();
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
    }
    return status;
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
