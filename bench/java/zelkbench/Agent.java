package zelkbench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import marlovex.corvane.zelkExec;
import marlovex.corvane.zelkTcpSvr;

/**
 * One process of the side-by-side benchmark, driven by {@link Bench} over stdin and stdout: one
 * command per line, one answer line each ("error ..." on failure).
 *
 * <pre>
 * server NAME [key=value ...]  an echo server of {@link Roles#SERVERS}: prints "port N" once
 *                    ready, answers "mark" ("marked") and "stats" (below), runs until stdin
 *                    closes
 * client NAME        "rt PORT SIZE WARM_MS MEASURE_MS" -> round trips/s on one connection,
 *                    a client of {@link Roles#CLIENTS}
 * load               "start PORT SIZE C WARM_MS" -> see {@link Load#start}, then
 *                    "measure MEASURE_MS" -> see {@link Load#measure};
 *                    "idle PORT N IDLE_MS" -> see {@link Load#idle}
 * launch             "launch block|limit|pb MEASURE_MS" -> launches/s of /bin/true
 * alloc PORT         "alloc SIZE N" -> per message: client allocations, frees, server
 *                    allocations, frees; then the control: allocations of each while connecting
 * roles              prints the servers and clients this build has, then ends
 * </pre>
 *
 * A server's "stats" answer: "young N young_ms M gcs G threads P start S cpus K collector NAME
 * allocated B carriers V": young collections and their time since the mark (or since ready, unmarked), all
 * collections since; the most Java threads alive at once and those alive before the server
 * started (so P - S are the threads the server made); the processors the JVM sees; the young
 * collector's name; the heap bytes allocated since the mark ({@link HeapWatch}; -1 when
 * unknown); the most carrier threads of the virtual-thread scheduler at once (-1 for a server
 * not on virtual threads). One mark per server: a second is an error.
 *
 * <p>Every client socket has a read limit (IO_LIMIT_MS), so a stuck peer ends a command instead
 * of hanging.
 */
public final class Agent {
  static final int IO_LIMIT_MS = 20_000;
  /** jnWait's limit in the "limit" launch mode: far above a launch, so it never expires. */
  static final int WAIT_LIMIT_MS = 10_000;

  private Agent() {}

  public static void main(String[] args) throws Exception {
    String role = args.length > 0 ? args[0] : "";
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
    switch (role) {
      case "server" -> serve(args, in);
      case "client" -> {
        Roles.Client c = Roles.CLIENTS.get(args[1]);
        if (c == null) fail("no client " + args[1] + " in this build");
        commands(line -> roundTrips(c, line), in);
      }
      case "load" -> commands(Agent::load, in);
      case "launch" -> commands(c -> String.format(Locale.ROOT, "%.1f",
          launchRate(c[1], Integer.parseInt(c[2]))), in);
      case "alloc" -> {
        int port = Integer.parseInt(args[1]);
        commands(c -> Allocs.run(port, Integer.parseInt(c[1]), Integer.parseInt(c[2])), in);
      }
      case "roles" -> System.out.println("servers " + String.join(",", Roles.SERVERS.keySet())
          + " clients " + String.join(",", Roles.CLIENTS.keySet()));
      default -> {
        System.err.println("usage: Agent server NAME [key=value...]|client NAME|load|launch|"
            + "alloc PORT|roles");
        System.exit(2);
      }
    }
  }

  private static void fail(String why) {
    System.out.println("error " + why);
    System.exit(1);
  }

  interface Command {
    String run(String[] words) throws Exception;
  }

  private static void commands(Command command, BufferedReader in) throws IOException {
    String line;
    while ((line = in.readLine()) != null) {
      String answer;
      try {
        answer = command.run(line.trim().split("\\s+"));
      } catch (Exception | Error e) {
        answer = "error " + e;
      }
      System.out.println(answer);
      System.out.flush();
    }
  }

  private static String roundTrips(Roles.Client client, String[] c) throws Exception {
    int port = Integer.parseInt(c[1]);
    try (RoundTrip rt = client.open(port)) {
      return String.format(Locale.ROOT, "%.1f", rt.rate(Integer.parseInt(c[2]),
          Integer.parseInt(c[3]), Integer.parseInt(c[4])));
    }
  }

  private static String load(String[] c) throws Exception {
    Load.closeWorker();
    return switch (c[0]) {
      case "start" -> Load.start(Integer.parseInt(c[1]), Integer.parseInt(c[2]),
          Integer.parseInt(c[3]), Integer.parseInt(c[4]));
      case "measure" -> Load.measure(Integer.parseInt(c[1]));
      case "idle" -> Load.idle(Integer.parseInt(c[1]), Integer.parseInt(c[2]),
          Integer.parseInt(c[3]));
      default -> throw new IllegalArgumentException(c[0]);
    };
  }

  // ------------------------------------------------------------------ servers --

  private static void serve(String[] args, BufferedReader in) throws Exception {
    Roles.Server server = Roles.SERVERS.get(args.length > 1 ? args[1] : "");
    if (server == null) fail("no server " + (args.length > 1 ? args[1] : "") + " in this build");
    Map<String, String> options = new LinkedHashMap<>();
    for (int i = 2; i < args.length; ++i) {
      int eq = args[i].indexOf('=');
      if (eq < 0) fail("option " + args[i] + " is not key=value");
      options.put(args[i].substring(0, eq), args[i].substring(eq + 1));
    }
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    int atStart = threads.getThreadCount();
    threads.resetPeakThreadCount();
    int port;
    try {
      port = server.start(options);
    } catch (Exception e) {
      fail(args[1] + " did not start: " + e);
      return;
    }
    long[] base = collections();
    final HeapWatch heap = new HeapWatch();
    heap.start();
    boolean marked = false;
    System.out.println("port " + port);
    System.out.flush();
    String line;
    while ((line = in.readLine()) != null) {
      if (line.trim().equals("mark") && !marked) {
        marked = true;
        base = collections();
        heap.start();
        System.out.println("marked");
      } else if (line.trim().equals("stats")) {
        long[] now = collections();
        System.out.printf(Locale.ROOT, "young %d young_ms %d gcs %d threads %d start %d "
            + "cpus %d collector %s allocated %d carriers %d%n", now[0] - base[0],
            now[1] - base[1], now[2] - base[2], threads.getPeakThreadCount(), atStart,
            Runtime.getRuntime().availableProcessors(), youngCollector(), heap.allocated(),
            Roles.CARRIERS.get());
      } else {
        System.out.println("error unknown command " + line);
      }
      System.out.flush();
    }
    System.exit(0);
  }

  /** Whether a collector's bean counts young collections (G1, Serial, Parallel, ZGC, CMS). */
  static boolean young(GarbageCollectorMXBean gc) {
    String n = gc.getName();
    return n.contains("Young") || n.contains("Scavenge") || n.equals("Copy")
        || n.contains("Minor") || n.equals("ParNew");
  }

  static String youngCollector() {
    List<String> names = new ArrayList<>();
    for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
      if (young(gc)) names.add(gc.getName().replace(' ', '_'));
    }
    return names.isEmpty() ? "none" : String.join(",", names);
  }

  /** {young collections, their ms, all collections} so far. */
  static long[] collections() {
    long[] c = new long[3];
    for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
      long n = Math.max(0, gc.getCollectionCount());
      if (young(gc)) {
        c[0] += n;
        c[1] += Math.max(0, gc.getCollectionTime());
      }
      c[2] += n;
    }
    return c;
  }

  // ----------------------------------------------------------------- launches --

  private static double launchRate(String kind, int measureMs) throws IOException, InterruptedException {
    byte[] cmd = "/bin/true".getBytes(StandardCharsets.US_ASCII);
    byte[] dir = System.getProperty("user.dir").getBytes(StandardCharsets.US_ASCII);
    ProcessBuilder pb = new ProcessBuilder("/bin/true");
    long t0 = System.nanoTime();
    long end = t0 + measureMs * 1_000_000L;
    long n = 0;
    long now = t0;
    while (now < end) {
      switch (kind) {
        case "block", "limit" -> {
          long p = zelkExec.jnExecute(cmd, cmd.length, dir, dir.length);
          if (p == -1) throw new IOException("jnExecute failed");
          int code = zelkExec.jnWait(p, kind.equals("block") ? -1 : WAIT_LIMIT_MS);
          if (code != 0) throw new IOException("jnWait gave " + code);
        }
        case "pb" -> {
          if (pb.start().waitFor() != 0) throw new IOException("/bin/true failed");
        }
        default -> throw new IllegalArgumentException(kind);
      }
      ++n;
      now = System.nanoTime();
    }
    return n / ((now - t0) / 1e9);
  }

  // ---------------------------------------------------------------- allocations --

  /** A zelk server thread and a zelk client (watchdog on) in this JVM, under AllocCount. */
  static final class Allocs {
    private Allocs() {}

    private static int listener;

    static String run(int port, int size, int n) throws Exception {
      if (listener == 0) {
        AllocCount.load();
        listener = zelkTcpSvr.jnSvInit(port);
        if (listener == 0) return "error jnSvInit(" + port + ") failed";
        Servers.daemon("accept", () -> {
          for (;;) {
            int conn = zelkTcpSvr.jnSvAccept(listener);
            if (conn != 0) Servers.daemon("connection", () -> Servers.rawConnection(conn));
          }
        });
      }
      // The control: opening a connection allocates its records on both sides, so a counter
      // blind to either library shows here as 0.
      long[] c0 = AllocCount.snapshot();
      try (RawRoundTrip rt = new RawRoundTrip(port)) {
        int warm = Math.max(100, n / 4);
        for (int i = 0; i < warm; ++i) {
          if (!rt.once(size)) return "error round trip failed";
        }
        long[] a = AllocCount.snapshot();
        long controlCli = a[0] - c0[0];
        long controlSvr = a[2] - c0[2];
        for (int i = 0; i < n; ++i) {
          if (!rt.once(size)) return "error round trip failed";
        }
        long[] b = AllocCount.snapshot();
        return String.format(Locale.ROOT, "%.2f %.2f %.2f %.2f %d %d", (b[0] - a[0]) / (double) n,
            (b[1] - a[1]) / (double) n, (b[2] - a[2]) / (double) n, (b[3] - a[3]) / (double) n,
            controlCli, controlSvr);
      }
    }
  }
}
