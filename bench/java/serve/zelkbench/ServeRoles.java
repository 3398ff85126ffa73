package zelkbench;

import java.time.Duration;
import java.util.Map;
import marlovex.corvane.api.ServeOptions;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.api.ZelkServer;

/**
 * The serve loop's contender: {@code ZelkServer.serve} with its default pool of workers over the
 * library's readiness wait, echoing each frame as its documentation's example does. Compiled only
 * when zelk.jar has the serve loop.
 */
final class ServeRoles {
  private ServeRoles() {}

  static void register(Map<String, Roles.Server> servers, Map<String, Roles.Client> clients) {
    servers.put("serve", ServeRoles::serve);
  }

  /** Options: "port" (required), "idle" an idle limit in ms (default none). */
  static int serve(Map<String, String> options) throws ZelkException {
    ServeOptions o = ServeOptions.defaults();
    String idle = options.get("idle");
    if (idle != null) o = o.idleLimit(Duration.ofMillis(Long.parseLong(idle)));
    ZelkServer server = ZelkServer.listen(Servers.port(options));
    // Runs until the JVM ends; the agent ends it when its driver closes stdin.
    server.serve((request, reply) -> reply.send(request.payload()), o);
    return server.port();
  }
}
