package marlovex.corvane.api;

/**
 * What a serve loop ({@link ZelkServer#serve}) does with each frame a client sends: called once
 * per frame, on a worker of the loop, with the frame and the way back to its connection. The next
 * frame of the same connection is handed over only once this call has returned, so one connection
 * is never served by two workers at once; different connections are served at the same time.
 *
 * <pre>{@code
 * ZelkHandler echo = (request, reply) -> reply.send(request.payload());
 * }</pre>
 *
 * <p>A handler that throws closes only that frame's connection: the failure goes to the loop's
 * failure listener ({@link ServeOptions#onFailure}) and the application's log ({@link
 * System.Logger} {@code marlovex.corvane.api.ZelkServer}), and the other connections are served
 * on.
 */
@FunctionalInterface
public interface ZelkHandler {
  /**
   * Serves one frame.
   *
   * @param request the frame received, whole
   * @param reply sends answers on the frame's connection (none, one or several)
   * @throws Exception to close the connection; the failure is reported, not rethrown
   */
  void handle(Frame request, ZelkReply reply) throws Exception;
}
