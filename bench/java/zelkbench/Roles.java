package zelkbench;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The contenders an agent can run, by name: echo servers and round-trip clients. The core ones
 * use what every build of the libraries has; the extras ({@link #EXTRAS}) use newer parts of the
 * API and are compiled only when the build has them (scripts/bench.sh decides), so a class that
 * is not there simply adds nothing.
 */
final class Roles {
  private Roles() {}

  /** An echo server: answers every frame with the same payload on the same connection. */
  interface Server {
    /**
     * Starts serving on loopback in daemon threads and returns at once.
     *
     * @param options "key=value" settings of the role ("port" the port to listen on where the
     *     server cannot choose one itself, "idle" an idle limit in ms)
     * @return the port it listens on
     */
    int start(Map<String, String> options) throws Exception;
  }

  /** Opens one connection for round trips. */
  interface Client {
    RoundTrip open(int port) throws IOException;
  }

  /** Classes with a static register(Map servers, Map clients), each for one newer API part. */
  static final List<String> EXTRAS =
      List.of("zelkbench.ZioRoles", "zelkbench.ServeRoles", "zelkbench.VirtualRoles");

  /**
   * The most carrier threads of the virtual-thread scheduler seen at once, for a server on
   * virtual threads to report; -1 for the others.
   */
  static final AtomicInteger CARRIERS = new AtomicInteger(-1);

  static final Map<String, Server> SERVERS = new LinkedHashMap<>();
  static final Map<String, Client> CLIENTS = new LinkedHashMap<>();

  static {
    SERVERS.put("raw", Servers::raw);
    SERVERS.put("api-frame", Servers::apiFrame);
    SERVERS.put("java", Servers::java);
    SERVERS.put("netty", Servers::netty);
    CLIENTS.put("java", JavaRoundTrip::new);
    CLIENTS.put("raw", RawRoundTrip::new);
    for (String extra : EXTRAS) {
      try {
        Class.forName(extra).getDeclaredMethod("register", Map.class, Map.class)
            .invoke(null, SERVERS, CLIENTS);
      } catch (ClassNotFoundException | UnsupportedClassVersionError e) {
        // not compiled into this run, or for a newer JVM than this one: its contenders are skipped
      } catch (NoSuchMethodException | IllegalAccessException | InvocationTargetException e) {
        throw new IllegalStateException(extra + ": " + e, e);
      }
    }
  }
}
