package marlovex.corvane.api;

import java.lang.ref.Cleaner;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicBoolean;
import marlovex.corvane.zelkTcpSvr;

/**
 * A framed TCP server listening on a port of every local IPv4 interface, or of one ({@link
 * #listen(int, String)}). {@link #accept()} gives each client's connection as a {@link
 * ZelkConnection}.
 *
 * <pre>{@code
 * try (ZelkServer server = ZelkServer.listen(7000);
 *     ZelkConnection c = server.accept()) {
 *   Frame request = c.receive();
 *   c.send(request.payload());   // the answer carries the request's comp
 * }
 * }</pre>
 *
 * <p>Thread-safety: {@link #accept()} may be called from several threads at once, and {@link
 * #close()} from any thread at any time; it wakes the threads waiting in {@link #accept()}, which
 * then throw {@link ClosedException}. Connections live on after their server is closed.
 */
public final class ZelkServer implements AutoCloseable {
  private final int port;
  private final State state;
  private final Cleaner.Cleanable cleanable;

  // The listener handle and whether it was ended; never refers to the server itself.
  private static final class State implements Runnable {
    final int listener;
    final AtomicBoolean closed = new AtomicBoolean();

    State(int listener) {
      this.listener = listener;
    }

    @Override
    public void run() {
      if (closed.compareAndSet(false, true)) zelkTcpSvr.jnSvTerm(listener);
    }
  }

  private ZelkServer(int port, int listener) {
    this.port = port;
    this.state = new State(listener);
    this.cleanable = Natives.CLEANER.register(this, state);
  }

  /**
   * Listens on {@code port} (0..65535; 0 for a free port the system picks, which {@link #port()}
   * then gives). Blocks up to about six seconds when the port is taken: the library tries three
   * times, two seconds apart. Up to 1024 connections wait in the system's queue for an accept (the
   * raw {@code jnSvInit}'s queue holds 20), so a burst of clients is not turned away.
   *
   * @param port the TCP port, on all local IPv4 interfaces
   * @return the listening server; close it when done
   * @throws ListenException when the port could not be bound (its cause a {@link
   *     java.net.BindException}) or listened on; carries the log line
   * @throws IllegalArgumentException when {@code port} lies outside 0..65535
   */
  public static ZelkServer listen(int port) throws ListenException {
    return listen(port, null);
  }

  /**
   * Listens on {@code port} at one local IPv4 address only, e.g. {@code "127.0.0.1"} for clients
   * on this machine alone. Binding is tried as {@link #listen(int)} tries it.
   *
   * @param port the TCP port, 0..65535; 0 for a free port, which {@link #port()} then gives
   * @param bindAddress dotted IPv4 text (four decimal parts 0 to 255, no leading zeros; no name
   *     is resolved), or null or empty for every local IPv4 interface
   * @return the listening server; close it when done
   * @throws ListenException when {@code bindAddress} is not such an address (the library logs
   *     it: "invalid bind address"), when the port could not be bound there (its cause a {@link
   *     java.net.BindException}; also for an address that is not this machine's) or listened
   *     on; carries the log line
   * @throws IllegalArgumentException when {@code port} lies outside 0..65535
   */
  public static ZelkServer listen(int port, String bindAddress) throws ListenException {
    if (port < 0 || port > 0xffff) throw new IllegalArgumentException("port " + port + " outside 0..65535");
    // The listener for many clients: a burst of connections waits in the system's queue.
    int listener = zelkTcpSvr.jnSvInitAt(port,
        bindAddress == null ? null : bindAddress.getBytes(StandardCharsets.US_ASCII));
    if (listener == 0) {
      throw Failures.listen(port, bindAddress, NativeFailure.Library.SERVER.last(0));
    }
    int bound = zelkTcpSvr.jnSvPort(listener);
    if (bound <= 0) {
      if (port == 0) {
        // A free port nobody can be told of serves nobody.
        zelkTcpSvr.jnSvTerm(listener);
        throw new ListenException("listening on port 0: the system did not say which port", null);
      }
      bound = port;
    }
    return new ZelkServer(bound, listener);
  }

  /**
   * @return the port this server listens on: the one given to {@link #listen}, or the one the
   *     system picked for port 0
   */
  public int port() {
    return port;
  }

  /**
   * Waits, without a time limit, for a client and takes its connection.
   *
   * @return the connection; the caller closes it
   * @throws ClosedException when the server was closed before or during the wait
   * @throws ZelkException when the library could not make a connection record, or the accept
   *     failed (its cause a {@link java.net.SocketException})
   */
  public ZelkConnection accept() throws ZelkException {
    if (state.closed.get()) throw new ClosedException("accept: the server is closed", null);
    int c = zelkTcpSvr.jnSvAccept(state.listener);
    if (c == 0) {
      if (state.closed.get()) throw new ClosedException("accept: the server is closed", null);
      NativeFailure f = NativeFailure.Library.SERVER.last(0);
      throw new ZelkException("accept: no connection record or handle could be had" + f.reason(),
          f.line());
    }
    if (state.closed.get()) {
      zelkTcpSvr.jnSvClose(c); // the handle the ended accept returned: every call on it fails
      throw new ClosedException("accept: the server was closed while waiting", null);
    }
    // A failed accept still gives a handle, whose record keeps the failure: every call on it
    // would fail, so it is no connection.
    NativeFailure f = NativeFailure.Library.SERVER.last(c);
    if (f.is(NativeFailure.ACCEPT)) {
      zelkTcpSvr.jnSvClose(c);
      throw Failures.accept(f);
    }
    return new ZelkConnection(c);
  }

  /**
   * Serves every client with {@code handler} on a bounded pool of workers ({@link
   * ServeOptions#defaults()}): see {@link #serve(ZelkHandler, ServeOptions)}.
   *
   * @param handler called once per frame
   * @return the running loop; close it to stop
   * @throws ZelkException when the loop could not be set up
   */
  public ZelkService serve(ZelkHandler handler) throws ZelkException {
    return serve(handler, ServeOptions.defaults());
  }

  /**
   * Serves every client with {@code handler}, calling it once per frame on a bounded pool of
   * workers (or the options' executor), however many connections are open: the connections wait
   * together in the library's readiness set, not on a thread each, and a frame reaches a worker
   * only once it has come whole. The handler answers on the frame's connection; a handler that
   * throws closes only that connection and is reported ({@link ZelkHandler}). Returns at once; the
   * loop runs on threads of its own until the returned service is closed (which also closes this
   * server). Do not call {@link #accept()} on a server that serves.
   *
   * <pre>{@code
   * try (ZelkServer server = ZelkServer.listen(7000);
   *     ZelkService service = server.serve((request, reply) -> reply.send(request.payload()),
   *         ServeOptions.defaults().idleLimit(Duration.ofSeconds(30)))) {
   *   service.awaitClose(Duration.ofDays(365));
   * }
   * }</pre>
   *
   * @param handler called once per frame
   * @param options workers, limits and stop
   * @return the running loop; close it to stop
   * @throws ClosedException when this server is closed
   * @throws ZelkException when the loop could not be set up
   */
  public ZelkService serve(ZelkHandler handler, ServeOptions options) throws ZelkException {
    java.util.Objects.requireNonNull(handler, "handler");
    java.util.Objects.requireNonNull(options, "options");
    if (state.closed.get()) throw new ClosedException("serve: the server is closed", null);
    return ServeLoop.start(this, handler, options);
  }

  /** The listener's handle, for the serve loop. */
  int listenerHandle() {
    return state.listener;
  }

  /** @return whether {@link #close()} was called */
  public boolean isClosed() {
    return state.closed.get();
  }

  /**
   * Stops listening and wakes every thread waiting in {@link #accept()}. Idempotent; does not
   * block; leaves one log line for each accept it ends ("closeSvTcp() shutdown() failed" when
   * that connection is closed).
   */
  @Override
  public void close() {
    cleanable.clean();
  }
}
