/**
 * The native layer of zelk: the classes whose {@code native} methods are the exports of the three
 * libraries ({@link marlovex.corvane.zelkTcpSvr} in {@code zelkSvr}, {@link
 * marlovex.corvane.zelkTcpCli} in {@code zelkCli}, {@link marlovex.corvane.zelkExec} in {@code
 * zelkExec}), with handles, status codes and byte arrays as the libraries have them, and {@link
 * marlovex.corvane.NativeLoader}, which finds and loads the libraries (from {@code
 * java.library.path}, from {@code -Dzelk.library.path}, or unpacked from the jar itself).
 * Applications normally use {@link marlovex.corvane.api} instead.
 *
 * <p>The shortest use, a command line run to its end:
 *
 * <pre>{@code
 * byte[] cmd = "echo hello".getBytes();
 * int status = zelkExec.jnSystem(cmd, cmd.length);
 * }</pre>
 *
 * <p>and which library files were loaded, with their versions:
 *
 * <pre>{@code
 * for (NativeLoader.Loaded l : NativeLoader.loaded()) System.out.println(l);
 * }</pre>
 */
package marlovex.corvane;
