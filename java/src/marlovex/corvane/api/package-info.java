/**
 * The Java API of zelk: a framed TCP server ({@link marlovex.corvane.api.ZelkServer}, {@link
 * marlovex.corvane.api.ZelkConnection}), a framed TCP client with a time limit on every operation
 * ({@link marlovex.corvane.api.ZelkClient}) and a process launcher ({@link
 * marlovex.corvane.api.ZelkProcess}), over the native libraries the jar carries. Failures are
 * {@link marlovex.corvane.api.ZelkException}s that name the cause and carry the library's log line.
 *
 * <p>A frame is an 8-byte header (payload length, 32-bit little-endian; a {@code comp} code byte;
 * three reserved bytes) and the payload, 1 to 65536 bytes sent ({@link
 * marlovex.corvane.api.Frame}). A server's answer carries the {@code comp} of the last frame it
 * received.
 *
 * <p>The shortest use, a request and its answer:
 *
 * <pre>{@code
 * try (ZelkClient c = ZelkClient.connect("127.0.0.1", 7000, 1, Duration.ofSeconds(30))) {
 *   c.send("hello".getBytes(StandardCharsets.UTF_8));
 *   System.out.println(c.receive().text());
 * }
 * }</pre>
 *
 * <p>and a process, waited for:
 *
 * <pre>{@code
 * int status = ZelkProcess.start("make all", Path.of("/src")).waitFor();
 * }</pre>
 *
 * <p>The libraries are found and loaded on first use ({@link marlovex.corvane.NativeLoader});
 * nothing needs to be set up.
 */
package marlovex.corvane.api;
