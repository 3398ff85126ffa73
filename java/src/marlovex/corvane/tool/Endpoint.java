package marlovex.corvane.tool;

import java.time.Duration;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.api.ZelkServer;

/**
 * Where the tool's TCP commands talk: the server send and load connect to (--host, --port), and
 * the address serve listens on (--port, --bind). The one place that reads these options, shows
 * them and opens the connection or the endpoint. Immutable.
 *
 * @param host the server's host name or address; for a listening endpoint the --bind address, or
 *     null for every local address
 * @param port the port; for a listening endpoint 0 asks the system for a free one
 */
record Endpoint(String host, int port) {
  /** The server of send and load: --host H and --port P (1..65535), both required. */
  static Endpoint server(Args a) throws UsageError {
    String host = a.require("--host");
    return new Endpoint(host, a.requireIntIn("--port", 1, 65535));
  }

  /** Where serve listens: --port P (0..65535, 0 for a free port) and --bind A (optional). */
  static Endpoint listening(Args a) throws UsageError {
    int port = a.requireIntIn("--port", 0, 65535);
    return new Endpoint(a.get("--bind"), port);
  }

  /** host:port, as the reports name the server. */
  @Override
  public String toString() {
    return host + ":" + port;
  }

  /**
   * A client connected to this server whose frames carry comp, with the given limits. The API
   * refuses what the library would not take as given (a time limit in seconds it would change, a
   * host name it would not resolve): a refused argument is a usage error, a refused host a failure
   * of the exchange.
   */
  ZelkClient connect(int comp, ClientLimits limits) throws UsageError, ZelkException {
    if (limits.ownLimits()) {
      ZelkClient.Options options;
      try {
        options =
            ZelkClient.Options.DEFAULT
                .withTimeLimit(limits.limit())
                .withAttempts(limits.attempts())
                .withPause(limits.pause());
      } catch (IllegalArgumentException e) {
        // only a --timeout of 0 gets here: the options' own ranges are checked when parsed
        throw new UsageError("--timeout " + Args.show(limits.timeout()) + ": " + e.getMessage());
      }
      return ZelkClient.connect(host, port, comp, options);
    }
    try {
      return ZelkClient.connect(host, port, comp, limits.timeout());
    } catch (IllegalArgumentException e) {
      // port and comp are in range here: what the API refused is the time limit
      throw new UsageError(timeoutRefused(limits.timeout(), e));
    }
  }

  /** The API's refusal of a --timeout, with what to give instead when it is too short. */
  static String timeoutRefused(Duration timeout, IllegalArgumentException e) {
    String t = Args.show(timeout);
    if (timeout.compareTo(ZelkClient.MIN_TIME_LIMIT) < 0) {
      return "--timeout "
          + t
          + ": the library takes no time limit under "
          + Args.show(ZelkClient.MIN_TIME_LIMIT)
          + " (it would make it 180s); use --limit-ms "
          + t
          + " for a shorter one";
    }
    return "--timeout " + t + ": " + e.getMessage();
  }

  /** Listens here; the endpoint's port is then the one bound ({@link ZelkServer#port}). */
  ZelkServer listen() throws ZelkException {
    return ZelkServer.listen(port, host);
  }
}
