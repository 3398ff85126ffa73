/**
 * The {@code zelk} command-line tool ({@link marlovex.corvane.tool.Zelk}): {@code serve}, {@code
 * send}, {@code load}, {@code exec}, {@code system} and {@code demo} over the native libraries,
 * the main class of the jar. Not an API: only {@link marlovex.corvane.tool.Zelk#main} is public.
 *
 * <p>The shortest use, from the jar alone:
 *
 * <pre>
 * java -jar zelk-&lt;version&gt;.jar serve --port 7000 --echo &amp;
 * java -jar zelk-&lt;version&gt;.jar send --host 127.0.0.1 --port 7000 hello
 * </pre>
 *
 * <p>{@code zelk --help} lists the commands, {@code zelk <command> --help} explains one.
 */
package marlovex.corvane.tool;
