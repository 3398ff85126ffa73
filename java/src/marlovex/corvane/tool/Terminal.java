package marlovex.corvane.tool;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/** Whether the tool's standard output is a terminal, for what only a person reading it needs. */
final class Terminal {
  /** Linux names each descriptor of the process here; standard output is 1. */
  private static final Path STANDARD_OUTPUT = Path.of("/proc/self/fd/1");

  private Terminal() {}

  /**
   * Whether standard output goes to a terminal. On Linux, what descriptor 1 names (a pseudo
   * terminal or a console); elsewhere the JVM's console, which it has when standard input and
   * output are both terminals.
   */
  static boolean isOutput() {
    if (Files.isSymbolicLink(STANDARD_OUTPUT)) {
      try {
        String target = Files.readSymbolicLink(STANDARD_OUTPUT).toString();
        return target.startsWith("/dev/pts/") || target.startsWith("/dev/tty");
      } catch (IOException | RuntimeException e) {
        return false;
      }
    }
    return System.console() != null;
  }
}
