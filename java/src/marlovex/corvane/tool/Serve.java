package marlovex.corvane.tool;

import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import marlovex.corvane.api.ServeOptions;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.api.ZelkReply;
import marlovex.corvane.api.ZelkRequest;
import marlovex.corvane.api.ZelkServer;
import marlovex.corvane.api.ZelkService;

/**
 * zelk serve: a framed server on the serve loop of {@link ZelkServer#serve}: the connections wait
 * together in the library's readiness set and a few workers answer the frames as they come whole.
 * The answer carries the comp of the frame received, as every answer of the library does.
 *
 * <p>Standard output receives one record per frame received (a line, a hex dump or a JSON
 * object); status lines go to standard error.
 *
 * <p>Stopping (Ctrl-C, SIGTERM, or any signal that runs the JVM's shutdown hooks): the loop stops
 * accepting, closes the connections waiting for a frame, lets the frames being answered finish
 * and closes the rest; the process then ends with status 0.
 */
final class Serve {
  /** The status of a serve stopped by a signal: it did what it is for. */
  static final int STOPPED = 0;

  /** A limit of zero: the limit is off, as in the API's options. */
  static final Duration NEVER = Duration.ZERO;

  static final String SUMMARY = "a framed TCP server: print each message, answer it";
  static final String USAGE =
      "zelk serve --port P [--bind A] [--echo | --reply TEXT] [--workers N] [--idle T]"
          + " [--progress T] [-x | --json | --quiet]";
  static final String HELP =
      """
      Listens on port P (all local IPv4 addresses, or --bind's) with the server library and
      serves every connection on a few workers: the connections wait together for their next
      frame, and a worker prints each frame that has come whole and answers it. The answer
      carries the comp of the frame received.

      options (a time is written 500ms, 2s, 1.5m or 1h; a plain number is seconds):
        --port P         port to listen on, 0..65535; 0 takes a free port, which the
                         listening line names (a port in use is tried three times, two
                         seconds apart)
        --bind A         listen on the local IPv4 address A only (dotted, e.g. 127.0.0.1
                         for clients on this machine alone; no name is resolved); default:
                         every local IPv4 address
        --echo           answer with the message received (the default)
        --reply TEXT     answer every message with TEXT (UTF-8)
        --workers N      threads that answer frames, 1..10000 (default: two per processor);
                         any number of connections is served by them
        --idle T         close a connection that sends nothing for T (0, the default:
                         never); the library logs one line for each
        --progress T     close a connection whose frame is not whole T after its first
                         byte (0, the default: never); one line in the library's log
        -x, --hexdump    show each frame received as a hex dump: offsets on the wire, hex,
                         ASCII, and the header's fields (length, comp, reserved) named
        --json           show each frame received as one JSON object on a line of its own:
                         {"conn":N,"frame":M,"length":L,"comp":C,"text":"..."} ("base64"
                         instead of "text" when the payload is not UTF-8 text)
        --quiet          show nothing per frame (for load runs: a line per frame costs time)
        --help           this text

      Standard output: one line per frame received: the connection's number (the library
      keeps nothing of the peer's address, so connections are numbered in the order they
      were accepted), the length, the comp, and the start of the message as text or hex;
      or its dump or JSON object. Status lines (listening, accepted, closed) go to standard
      error.
      When a connection ends, a status line says why, with the line the library logged
      for it; a limit's closing names the limit. The server library writes a line to
      svrError.log for every connection that ends under a receive, an ordinary close
      included: a client that closes its connection between frames leaves
      "comTcpFunc:tcpRecv() failed to recv length(N)" (N the system's error number, 0
      for a plain close). That line is the library's rule; it means the connection ended
      before the next frame began, and is no fault of the server. An answer the server
      refuses to send (more than 65536 bytes: an echo, or a --reply that long) closes the
      connection the same way.
      Ctrl-C (or SIGTERM) stops accepting, closes the waiting connections, lets the answers
      under way finish, ends the endpoint and exits with status 0 ("stopped").
      Exit status: 0 after such a stop; 1 when it could not listen; 2 for bad
      arguments.""";


  private final PrintStream out;
  private final PrintStream err;
  private final Send.Format format; // null: nothing per frame
  private final byte[] reply; // null: echo
  private final Map<Long, AtomicInteger> frames = new ConcurrentHashMap<>(); // by connection
  private final CountDownLatch stopped = new CountDownLatch(1);
  private volatile boolean stopping;
  private volatile ZelkService service;

  private Serve(PrintStream out, PrintStream err, Send.Format format, byte[] reply) {
    this.out = out;
    this.err = err;
    this.format = format;
    this.reply = reply;
  }

  /**
   * serve's options as parsed. Immutable.
   *
   * @param where the port (0: a free one) and the bind address (null: every one)
   * @param reply the fixed answer, or null to echo
   * @param workers the threads that answer frames
   * @param idle the idle limit, zero for none
   * @param progress the progress limit, zero for none
   * @param format how each frame received is shown, or null for not at all (--quiet)
   */
  record Settings(
      Endpoint where,
      byte[] reply,
      int workers,
      Duration idle,
      Duration progress,
      Send.Format format) {}

  static Settings parse(List<String> argv) throws UsageError, HelpRequested {
    Args a =
        Args.parse(
            argv,
            Set.of("--echo", "-x", "--hexdump", "--json", "--quiet"),
            Set.of("--port", "--bind", "--reply", "--workers", "--idle", "--progress"),
            false);
    if (!a.words().isEmpty()) {
      throw new UsageError("unexpected argument '" + a.words().get(0) + "'");
    }
    Endpoint where = Endpoint.listening(a);
    if (a.has("--echo") && a.has("--reply")) {
      throw new UsageError("--echo and --reply exclude each other");
    }
    byte[] reply = a.has("--reply") ? a.get("--reply").getBytes(StandardCharsets.UTF_8) : null;
    int workers = a.intIn("--workers", ServeOptions.DEFAULT_WORKERS, 1, 10000);
    Duration idle = a.duration("--idle", ChronoUnit.SECONDS, NEVER, NEVER, Args.LONGEST);
    Duration progress = a.duration("--progress", ChronoUnit.SECONDS, NEVER, NEVER, Args.LONGEST);
    Send.Format format = Send.format(a);
    if (a.has("--quiet")) {
      if (format != Send.Format.RAW) {
        throw new UsageError("--quiet excludes " + (format == Send.Format.JSON ? "--json" : "-x"));
      }
      format = null;
    }
    return new Settings(where, reply, workers, idle, progress, format);
  }

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Settings s = parse(argv);
    Endpoint where = s.where();
    byte[] reply = s.reply();
    int workers = s.workers();
    Duration idle = s.idle();
    Duration progress = s.progress();
    Serve serve = new Serve(out, err, s.format(), reply);
    ServeOptions options =
        ServeOptions.defaults()
            .workers(workers)
            .idleLimit(idle)
            .progressLimit(progress)
            .onConnection(serve.new Status());
    int bound;
    try {
      ZelkServer listening = where.listen();
      bound = listening.port();
      serve.service = listening.serve(serve::answer, options);
    } catch (ZelkException e) {
      throw Failure.of(e);
    }
    Runtime.getRuntime().addShutdownHook(new Thread(serve::stop, "zelk-serve-stop"));
    err.println(
        "zelk serve: listening on port "
            + bound
            + (where.host() != null ? " at " + where.host() : "")
            + ", answering "
            + (reply == null ? "with an echo" : "with " + Bytes.preview(reply, 40))
            + " on "
            + workers
            + (workers == 1 ? " worker" : " workers")
            + (idle.isZero() ? "" : ", idle limit " + idle.toMillis() + " ms")
            + (progress.isZero() ? "" : ", progress limit " + progress.toMillis() + " ms")
            + "; Ctrl-C stops");
    try {
      serve.stopped.await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    return 0;
  }

  /** One frame on a worker: print it, answer it. */
  private void answer(ZelkRequest request, ZelkReply r) throws ZelkException {
    long number = r.connection();
    int n = frames.computeIfAbsent(number, k -> new AtomicInteger()).incrementAndGet();
    byte[] msg = request.bytes();
    int comp = request.comp();
    if (format != null) {
      String tag = "conn " + number + ": ";
      String record =
          switch (format) {
            case HEXDUMP -> Frames.hexdump("conn " + number + ": frame " + n, msg, comp);
            case JSON -> Frames.json("\"conn\":" + number + ",\"frame\":" + n, msg, comp) + "\n";
            case RAW -> tag + msg.length + " bytes, comp " + comp + ": " + Bytes.preview(msg, 48)
                + "\n";
          };
      synchronized (out) {
        out.print(record);
        out.flush();
      }
    }
    r.send(reply != null ? reply : msg);
  }

  /** Status lines for the connections the loop takes and gives up. */
  private final class Status implements ServeOptions.ConnectionListener {
    private final AtomicInteger open = new AtomicInteger();

    @Override
    public void opened(long connection) {
      err.println("conn " + connection + ": accepted (" + open.incrementAndGet() + " open)");
    }

    @Override
    public void closed(long connection, Throwable cause) {
      open.decrementAndGet();
      frames.remove(connection);
      if (stopping || cause == null) return;
      String why = cause instanceof ZelkException z ? Failure.describe(z) : String.valueOf(cause);
      err.println("conn " + connection + ": closed: " + why);
    }
  }

  /**
   * The shutdown hook: stop the loop, which ends the endpoint and closes the connections, then
   * end the process with status 0. A stop by a signal (SIGINT from Ctrl-C, SIGTERM from a service
   * manager) is how serve is meant to end, not a failure; the JVM would end it with 128 plus the
   * signal's number, which service managers count as one. No other hook of this process has work
   * left that halting skips: serve registers none but this.
   */
  private void stop() {
    stopping = true;
    ZelkService s = service;
    int n = s == null ? 0 : s.connections();
    err.println(
        "zelk serve: stopping: closing "
            + n
            + (n == 1 ? " connection" : " connections")
            + " and the endpoint");
    if (s != null) s.close();
    err.println("zelk serve: stopped");
    err.flush();
    out.flush();
    stopped.countDown();
    Runtime.getRuntime().halt(STOPPED);
  }
}
