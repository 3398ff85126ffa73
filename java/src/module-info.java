/**
 * zelk: framed TCP server and client with a watchdog on every client operation, and a process
 * launcher, in native libraries that the jar carries and loads itself.
 *
 * <p>What an application uses: the API in {@link marlovex.corvane.api} ({@code ZelkServer},
 * {@code ZelkClient}, {@code ZelkProcess}, ...). The package {@link marlovex.corvane} is exported
 * too: it holds the native classes ({@code zelkTcpSvr}, {@code zelkTcpCli}, {@code zelkExec}), the
 * libraries' own interface with its int handles and result codes, which an application written
 * against the libraries' calls uses directly, and {@code NativeLoader}, which says which library
 * files were loaded. The command-line tool ({@code marlovex.corvane.tool}, the jar's main class)
 * and the latency histogram it carries ({@code marlovex.corvane.internal.hdrhistogram}) stay
 * inside: they are no API, and the histogram's copy must not meet an application's own.
 *
 * <p>On the class path the jar works as before; on the module path it is this module (the tool:
 * {@code java -p zelk.jar -m marlovex.corvane/marlovex.corvane.tool.Zelk}), and {@code jlink} takes
 * it.
 */
module marlovex.corvane {
  // The tool's demo restarts itself with the JVM's own arguments (RuntimeMXBean).
  requires java.management;

  exports marlovex.corvane;
  exports marlovex.corvane.api;
}
