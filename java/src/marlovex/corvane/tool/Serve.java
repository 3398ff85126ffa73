package marlovex.corvane.tool;

import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import marlovex.corvane.api.ClosedException;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.ZelkConnection;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.api.ZelkServer;

/**
 * zelk serve: a framed server on {@link ZelkServer}. The main thread accepts; each connection
 * gets a thread of its own that waits for a frame, prints it and answers it. The answer carries
 * the comp of the frame received, as every answer of the library does.
 *
 * <p>Standard output receives one record per frame received (a line, a hex dump or a JSON
 * object); status lines go to standard error.
 *
 * <p>Stopping (Ctrl-C, or any signal that runs the JVM's shutdown hooks): every open connection
 * is closed, which wakes its thread if it is waiting for data, then the endpoint is ended, which
 * wakes the accept.
 */
final class Serve {
  static final String SUMMARY = "a framed TCP server: print each message, answer it";
  static final String USAGE =
      "zelk serve --port P [--bind A] [--echo | --reply TEXT] [--max-conns N]"
          + " [-x | --json | --quiet]";
  static final String HELP =
      """
      Listens on port P (all local IPv4 addresses, or --bind's) with the server library and
      serves each connection on a thread of its own: wait for a frame, print one line for
      it, answer it.
      The answer carries the comp of the frame received.

      options:
        --port P         port to listen on, 1..65535 (a port in use is tried three times,
                         two seconds apart)
        --bind A         listen on the local IPv4 address A only (dotted, e.g. 127.0.0.1
                         for clients on this machine alone; no name is resolved); default:
                         every local IPv4 address
        --echo           answer with the message received (the default)
        --reply TEXT     answer every message with TEXT (UTF-8)
        --max-conns N    serve at most N connections at once; further clients wait in the
                         listen backlog until one ends (default: no limit)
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
      for it (a client that closes its connection ends the receive: "failed to recv
      length"); an answer the server refuses to send (more than 65536 bytes: an echo, or
      a --reply that long) closes the connection the same way.
      Ctrl-C closes every connection and ends the endpoint.""";

  private final PrintStream out;
  private final PrintStream err;
  private final Send.Format format; // null: nothing per frame
  private final ZelkServer server;
  private final byte[] reply; // null: echo
  private final Semaphore slots; // null: no limit
  private final AtomicInteger numbers = new AtomicInteger();
  private final Map<Integer, ZelkConnection> open = new ConcurrentHashMap<>(); // by number
  private final Set<Thread> threads = ConcurrentHashMap.newKeySet();
  private final CountDownLatch acceptEnded = new CountDownLatch(1);
  private volatile boolean stopping;

  private Serve(
      PrintStream out,
      PrintStream err,
      Send.Format format,
      ZelkServer server,
      byte[] reply,
      int maxConns) {
    this.out = out;
    this.err = err;
    this.format = format;
    this.server = server;
    this.reply = reply;
    this.slots = maxConns > 0 ? new Semaphore(maxConns) : null;
  }

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a =
        Args.parse(
            argv,
            Set.of("--echo", "-x", "--hexdump", "--json", "--quiet"),
            Set.of("--port", "--bind", "--reply", "--max-conns"),
            false);
    if (!a.words().isEmpty()) {
      throw new UsageError("unexpected argument '" + a.words().get(0) + "'");
    }
    int port = a.requireIntIn("--port", 1, 65535);
    if (a.has("--echo") && a.has("--reply")) {
      throw new UsageError("--echo and --reply exclude each other");
    }
    byte[] reply = a.has("--reply") ? a.get("--reply").getBytes(StandardCharsets.UTF_8) : null;
    int maxConns = a.intIn("--max-conns", 0, 1, 100000);
    Send.Format format = Send.format(a);
    if (a.has("--quiet")) {
      if (format != Send.Format.RAW) {
        throw new UsageError("--quiet excludes " + (format == Send.Format.JSON ? "--json" : "-x"));
      }
      format = null;
    }

    ZelkServer listening;
    try {
      listening = ZelkServer.listen(port, a.get("--bind"));
    } catch (ZelkException e) {
      throw Failure.of(e);
    }
    Serve server = new Serve(out, err, format, listening, reply, maxConns);
    Runtime.getRuntime().addShutdownHook(new Thread(server::stop, "zelk-serve-stop"));
    err.println(
        "zelk serve: listening on port "
            + port
            + (a.has("--bind") ? " at " + a.get("--bind") : "")
            + ", answering "
            + (reply == null ? "with an echo" : "with " + Bytes.preview(reply, 40))
            + (maxConns == 1 ? ", one connection at a time" : "")
            + (maxConns > 1 ? ", at most " + maxConns + " connections at once" : "")
            + "; Ctrl-C stops");
    server.acceptLoop();
    return 0;
  }

  private void acceptLoop() {
    try {
      while (!stopping) {
        if (slots != null && !takeSlot()) break;
        ZelkConnection c;
        try {
          c = server.accept();
        } catch (ClosedException e) {
          break; // the server was closed under the accept: stopping
        } catch (ZelkException e) {
          err.println("zelk serve: " + Failure.describe(e));
          if (slots != null) slots.release();
          pause();
          continue;
        }
        int number = numbers.incrementAndGet();
        open.put(number, c);
        if (stopping) {
          close(number); // the stop may have swept the table before this one joined it
          break;
        }
        Thread t = new Thread(() -> serve(number, c), "zelk-conn-" + number);
        t.setDaemon(true);
        threads.add(t);
        t.start();
      }
    } finally {
      acceptEnded.countDown();
    }
  }

  private boolean takeSlot() {
    try {
      while (!slots.tryAcquire(200, TimeUnit.MILLISECONDS)) {
        if (stopping) return false;
      }
      return true;
    } catch (InterruptedException e) {
      return false;
    }
  }

  private static void pause() {
    try {
      Thread.sleep(100);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** One connection: wait, receive, print, answer, until the peer goes or the server stops. */
  private void serve(int number, ZelkConnection c) {
    String tag = "conn " + number + ": ";
    err.println(tag + "accepted (" + open.size() + " open)");
    int frames = 0;
    try {
      while (!stopping) {
        c.awaitData();
        Frame frame = c.receive();
        byte[] msg = frame.payload();
        int comp = frame.comp();
        frames++;
        if (format != null) {
          switch (format) {
            case HEXDUMP -> out.print(
                Frames.hexdump("conn " + number + ": frame " + frames, msg, comp));
            case JSON -> out.println(
                Frames.json("\"conn\":" + number + ",\"frame\":" + frames, msg, comp));
            case RAW -> out.println(
                tag + msg.length + " bytes, comp " + comp + ": " + Bytes.preview(msg, 48));
          }
          out.flush();
        }
        c.send(reply != null ? reply : msg);
      }
    } catch (ZelkException e) {
      // Out of the table before the line: a stop that comes after the line
      // counts only the connections still open.
      String why = Failure.describe(e);
      close(number);
      if (!stopping) err.println(tag + "closed: " + why);
    } finally {
      close(number);
      if (slots != null) slots.release();
      threads.remove(Thread.currentThread());
    }
  }

  /** Closes a connection once: whoever takes it out of the table closes it. */
  private void close(int number) {
    ZelkConnection c = open.remove(number);
    if (c != null) c.close();
  }

  /** The shutdown hook: close every connection, end the endpoint, let the threads finish. */
  private void stop() {
    stopping = true;
    int n = open.size();
    err.println(
        "zelk serve: stopping: closing "
            + n
            + (n == 1 ? " connection" : " connections")
            + " and the endpoint");
    for (Integer number : open.keySet()) close(number);
    server.close();
    boolean acceptDone = false;
    try {
      acceptDone = acceptEnded.await(3, TimeUnit.SECONDS);
      // A connection accepted just before the stop may have joined the table since.
      for (Integer number : open.keySet()) close(number);
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(3);
      for (Thread t : threads) {
        long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
        if (left > 0) t.join(left);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    long busy = threads.stream().filter(Thread::isAlive).count();
    if (acceptDone && busy == 0) {
      err.println("zelk serve: stopped");
    } else {
      err.println(
          "zelk serve: stopped, but "
              + (acceptDone ? "" : "the accept did not end and ")
              + busy
              + " connection threads were still busy");
    }
    err.flush();
    out.flush();
  }
}
