package zelkbench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The side-by-side benchmark's driver (run by scripts/bench.sh). Every contender runs as a process
 * of its own ({@link zelkbench.Agent}, bench_floor). Each echo-server cell starts a fresh server
 * JVM with the same fixed heap flags ({@link #SERVER_HEAP}), drives it from a separate load
 * generator, reads its peak RSS, collections and threads, and ends it. Rounds visit the
 * contenders in a rotated order; the tables give medians and ratios.
 *
 * <p>Arguments: --quick, --out DIR, --floor PATH (bench_floor), --alloc PATH (the counting
 * allocator), --libs DIR (the zelk libraries), --cp CLASSPATH (zelk.jar, the agents, Netty,
 * HdrHistogram), --features LIST (the newer API parts compiled into the agents: zio, serve),
 * --skip LIST (parts whose cells to skip even so), --epoll-floor PATH and --native-load PATH
 * (bench_epoll_floor, bench_load: the cells of {@link NativeLoadCells}), --vt-java PATH and
 * --vt-cp CLASSPATH (a JVM with virtual threads and the agents compiled for it), --base-cp,
 * --base-libs, --base-vt-cp, --base-features (a baseline build run beside this one).
 *
 * <p>Environment: ZELK_BENCH_ROUNDS (rounds of a full run), ZELK_BENCH_PIN=0 (run unpinned),
 * ZELK_BENCH_VERBOSE=1 (time every cell on stderr), ZELK_BENCH_LOAD_THREADS (the native load's
 * threads).
 */
public final class Bench {
  /** No single answer from an agent may take longer: the run is bounded even if one hangs. */
  static final long ANSWER_LIMIT_MS = 60_000;
  static final long START_LIMIT_MS = 30_000;
  /** The idle flood's answer: opening thousands of connections on a busy machine takes long. */
  static final long IDLE_ANSWER_LIMIT_MS = 180_000;
  static final long STOP_LIMIT_MS = 5_000;
  /** Every echo server's JVM: the same fixed heap flags, nothing else. */
  static final String SERVER_HEAP = "-Xms256m -Xmx512m";
  /** The client round trip's second 64 KiB row: a warmed, pre-touched fixed heap. */
  static final String WARM_HEAP = "-Xms512m -Xmx512m -XX:+AlwaysPreTouch";
  static final int[] RT_SIZES = {64, 4096, 65536};
  static final int BIG_SIZE = 64;
  static final int[] CORE_SIZES = {64, 65536};
  /** The idle flood's idle limit in a full run. */
  static final int IDLE_LIMIT_MS = 5000;
  /** The idle flood's goal: every idle connection closed within this long of opening. */
  static final int IDLE_CLOSE_GOAL_MS = 6000;
  /** The native load generator's threads (ZELK_BENCH_LOAD_THREADS sets another number). */
  static final int NATIVE_LOAD_THREADS = 4;
  /** Threads a pool may have beyond 2 per processor and still count as bounded. */
  static final int POOL_SPARE_THREADS = 4;

  // run settings: full / quick
  int rounds = 3;
  int rtWarm = 150;
  int rtMeasure = 400;
  int cellWarm = 400;
  int cellMeasure = 800;
  int bigWarm = 600;
  int bigMeasure = 1200;
  int coreWarm = 600;
  int coreMeasure = 600;
  int launchMeasure = 500;
  int allocMessages = 2000;
  int idleConns = 2000;
  int idleLimit = IDLE_LIMIT_MS;
  int[] scaleSizes = {64, 4096};
  int[] scaleConns = {1, 16, 64, 256};
  int[] bigConns = {1024, 2048};
  boolean quick;
  /** Times every cell on stderr (ZELK_BENCH_VERBOSE=1). */
  final boolean verbose = "1".equals(System.getenv("ZELK_BENCH_VERBOSE"));

  Path out = Path.of("build/bench");
  String floor;
  String alloc;
  String libs;
  String cp;
  /** The commit measured, as the script names it (with "+changes" for a changed work tree). */
  String buildId = "?";
  /** The native load's parts: the event-loop floor, the load generator. */
  String epollFloor;
  String nativeLoad;
  /** A JVM with virtual threads and the class path of the agents compiled for it (or null). */
  String vtJava;
  String vtCp;
  /** A baseline build to run beside this one (ZELK_BENCH_BASELINE), or null. */
  String baseCp;
  String baseLibs;
  String baseVtCp;
  final Set<String> baseFeatures = new LinkedHashSet<>();
  final Set<String> features = new LinkedHashSet<>();
  final Set<String> skipped = new LinkedHashSet<>();
  /** CPU lists for taskset: servers, clients and load; null when unpinned. */
  String serverCpus;
  String loadCpus;
  static final String ONE_CORE = "0";

  final List<Proc> agents = new CopyOnWriteArrayList<>();
  final Map<String, List<Double>> samples = new LinkedHashMap<>();
  final StringBuilder report = new StringBuilder();
  final List<String> failures = new ArrayList<>();
  final long t0 = System.nanoTime();

  public static void main(String[] args) throws Exception {
    Bench b = new Bench();
    for (int i = 0; i < args.length; ++i) {
      switch (args[i]) {
        case "--quick" -> b.quick = true;
        case "--out" -> b.out = Path.of(args[++i]);
        case "--floor" -> b.floor = args[++i];
        case "--alloc" -> b.alloc = args[++i];
        case "--libs" -> b.libs = args[++i];
        case "--cp" -> b.cp = args[++i];
        case "--features" -> b.features.addAll(words(args[++i]));
        case "--skip" -> b.skipped.addAll(words(args[++i]));
        case "--build-id" -> b.buildId = args[++i];
        case "--epoll-floor" -> b.epollFloor = args[++i];
        case "--native-load" -> b.nativeLoad = args[++i];
        case "--vt-java" -> b.vtJava = args[++i];
        case "--vt-cp" -> b.vtCp = args[++i];
        case "--base-cp" -> b.baseCp = args[++i];
        case "--base-libs" -> b.baseLibs = args[++i];
        case "--base-vt-cp" -> b.baseVtCp = args[++i];
        case "--base-features" -> b.baseFeatures.addAll(words(args[++i]));
        default -> throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    String r = System.getenv("ZELK_BENCH_ROUNDS");
    if (r != null && !r.isEmpty()) b.rounds = Math.max(1, Integer.parseInt(r));
    if (b.quick) {
      b.rounds = 1;
      b.rtWarm = 60;
      b.rtMeasure = 120;
      b.cellWarm = 200;
      b.cellMeasure = 300;
      b.bigWarm = 300;
      b.bigMeasure = 400;
      b.coreWarm = 150;
      b.coreMeasure = 150;
      b.launchMeasure = 150;
      b.allocMessages = 300;
      b.idleConns = 300;
      b.idleLimit = 1000;
      b.scaleSizes = new int[] {4096};
      b.scaleConns = new int[] {16};
      b.bigConns = new int[] {256};
    }
    int cpus = Runtime.getRuntime().availableProcessors();
    if (!"0".equals(System.getenv("ZELK_BENCH_PIN")) && cpus >= 4) {
      b.serverCpus = "0-" + (cpus / 2 - 1);
      b.loadCpus = cpus / 2 + "-" + (cpus - 1);
    }
    int status;
    try {
      status = b.run();
    } finally {
      b.stopAll();
    }
    System.exit(status);
  }

  static List<String> words(String list) {
    return Arrays.stream(list.split(",")).map(String::trim).filter(s -> !s.isEmpty()).toList();
  }

  /** Whether the cells of a newer API part run: compiled in and not skipped. */
  boolean has(String feature) {
    return features.contains(feature) && !skipped.contains(feature);
  }

  // ------------------------------------------------------------------ agents --

  /** A child process answering one line per command line. */
  final class Proc {
    final String name;
    final Process p;
    final PrintWriter in;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();

    Proc(String name, List<String> command) throws IOException {
      this(name, command, out.resolve("run"), Map.of());
    }

    Proc(String name, List<String> command, Path dir, Map<String, String> env) throws IOException {
      this.name = name;
      Path run = out.resolve("run");
      Files.createDirectories(run);
      Files.createDirectories(dir);
      ProcessBuilder pb = new ProcessBuilder(command).directory(dir.toFile())
          .redirectError(ProcessBuilder.Redirect.appendTo(run.resolve(name + ".err").toFile()));
      pb.environment().putAll(env);
      p = pb.start();
      in = new PrintWriter(p.getOutputStream(), true, StandardCharsets.US_ASCII);
      Thread reader = new Thread(() -> {
        try (BufferedReader r = new BufferedReader(
                 new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
          String l;
          while ((l = r.readLine()) != null) lines.add(l);
        } catch (IOException e) {
          // the process ended
        }
        lines.add("error " + name + " ended");
      });
      reader.setDaemon(true);
      reader.start();
      agents.add(this);
    }

    String next(long limitMs) throws InterruptedException {
      String l = lines.poll(limitMs, TimeUnit.MILLISECONDS);
      if (l == null) throw new IllegalStateException(name + ": no answer in " + limitMs + " ms");
      if (l.startsWith("error")) throw new IllegalStateException(name + ": " + l);
      return l;
    }

    String ask(String command) throws InterruptedException {
      return ask(command, ANSWER_LIMIT_MS);
    }

    String ask(String command, long limitMs) throws InterruptedException {
      in.println(command);
      return next(limitMs);
    }

    int port() throws InterruptedException {
      String l = next(START_LIMIT_MS);
      if (!l.startsWith("port ")) throw new IllegalStateException(name + ": " + l);
      return Integer.parseInt(l.substring(5));
    }

    /** Closes stdin (the agent's signal to end) and waits; kills it if it does not end. */
    void stop() {
      in.close();
      try {
        if (!p.waitFor(STOP_LIMIT_MS, TimeUnit.MILLISECONDS)) p.destroyForcibly().waitFor();
      } catch (InterruptedException e) {
        p.destroyForcibly();
        Thread.currentThread().interrupt();
      }
      agents.remove(this);
    }

    /**
     * Stops it on a thread of its own: the next cell's server may start meanwhile, and {@link
     * #awaitStops()} waits for it before anything is measured.
     */
    void stopLater() {
      Thread t = new Thread(this::stop, "stop " + name);
      t.setDaemon(true);
      t.start();
      stopping.add(t);
    }
  }

  /** Servers still ending (Proc.stopLater). */
  final List<Thread> stopping = new ArrayList<>();

  /** Waits until every server told to stop has ended: nothing ends while measuring. */
  void awaitStops() throws InterruptedException {
    for (Thread t : stopping) t.join();
    stopping.clear();
  }

  List<String> pinned(String cpus) {
    List<String> c = new ArrayList<>();
    if (cpus != null) Collections.addAll(c, "taskset", "-c", cpus);
    return c;
  }

  /**
   * A build of zelk to run agents with: a JVM, the class path (the agents compiled for that
   * build, its zelk.jar, Netty, HdrHistogram) and its libraries' directory.
   *
   * @param name what the tables call it ("" for the build under test)
   * @param flags JVM flags every agent of it gets (after the cell's own: these win)
   */
  record Build(String name, String java, String cp, String libs, String flags) {
    /** A contender's name with the build's: "serve", "serve@base". */
    String tag(String kind) {
      return name.isEmpty() ? kind : kind + "@" + name;
    }
  }

  /** The build under test on the JVM running this driver. */
  Build current() {
    return new Build("", Path.of(System.getProperty("java.home"), "bin", "java").toString(), cp,
        libs, "");
  }

  List<String> javaCommand(String cpus, String flags, String... args) {
    return javaCommand(current(), cpus, flags, args);
  }

  List<String> javaCommand(Build build, String cpus, String flags, String... args) {
    List<String> c = pinned(cpus);
    c.add(build.java());
    for (String f : List.of(flags, build.flags())) {
      if (!f.isEmpty()) Collections.addAll(c, f.split(" "));
    }
    c.add("-Djava.library.path=" + build.libs());
    c.add("-cp");
    c.add(build.cp());
    c.add("zelkbench.Agent");
    Collections.addAll(c, args);
    return c;
  }

  Proc java(String name, String cpus, String flags, String... args) throws IOException {
    return new Proc(name, javaCommand(cpus, flags, args));
  }

  void stopAll() throws InterruptedException {
    awaitStops();
    for (Proc a : List.copyOf(agents)) a.in.close();
    for (Proc a : List.copyOf(agents)) {
      try {
        if (!a.p.waitFor(STOP_LIMIT_MS, TimeUnit.MILLISECONDS)) a.p.destroyForcibly();
      } catch (InterruptedException e) {
        a.p.destroyForcibly();
      }
    }
  }

  static int freePort() throws IOException {
    try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return probe.getLocalPort();
    }
  }

  /** A fresh echo-server JVM, ready, with the port it listens on. */
  final class Server {
    final String kind;
    final Proc proc;
    final int port;

    Server(String kind, String cpus, Path dir, Map<String, String> env, String... options)
        throws IOException, InterruptedException {
      this(current(), kind, cpus, dir, env, options);
    }

    Server(Build build, String kind, String cpus, Path dir, Map<String, String> env,
        String... options) throws IOException, InterruptedException {
      this.kind = kind;
      List<String> args = new ArrayList<>(List.of("server", kind));
      // zelk's raw listener takes the port it is given; the others choose one themselves.
      if (kind.startsWith("raw") || kind.startsWith("api") || kind.equals("serve")) {
        args.add("port=" + freePort());
      }
      Collections.addAll(args, options);
      proc = new Proc("server-" + build.tag(kind), javaCommand(build, cpus, SERVER_HEAP,
          args.toArray(String[]::new)), dir, env);
      int p;
      try {
        p = proc.port();
      } catch (RuntimeException e) {
        proc.stop();
        throw e;
      }
      port = p;
    }

    Server(String kind, String cpus) throws IOException, InterruptedException {
      this(kind, cpus, out.resolve("run"), Map.of());
    }

    /**
     * Asks for the server's figures, reads its peak RSS and ends it.
     *
     * @return young collections, Java threads it made (peak minus those before it started),
     *     peak RSS in MB (VmHWM), processors it saw, heap bytes allocated (NaN when unknown),
     *     the most carrier threads at once (NaN for a server not on virtual threads)
     */
    double[] finish() throws InterruptedException {
      try {
        String[] f = proc.ask("stats").split(" ");
        double young = Double.parseDouble(f[1]);
        double threads = Double.parseDouble(f[7]) - Double.parseDouble(f[9]);
        collector = f[13];
        double allocated = Double.parseDouble(f[15]);
        double carriers = f.length > 17 ? Double.parseDouble(f[17]) : -1;
        return new double[] {young, threads, status(proc.p.pid(), "VmHWM") / 1024.0,
            Double.parseDouble(f[11]), allocated < 0 ? Double.NaN : allocated,
            carriers < 0 ? Double.NaN : carriers};
      } finally {
        proc.stopLater();
      }
    }
  }

  /** The servers' young collector, as their last "stats" named it. */
  String collector = "?";

  // --------------------------------------------------------------- figures --

  void add(String key, double v) {
    samples.computeIfAbsent(key, k -> new ArrayList<>()).add(v);
  }

  double med(String key) {
    List<Double> v = new ArrayList<>(samples.getOrDefault(key, List.of()));
    if (v.isEmpty()) return Double.NaN;
    Collections.sort(v);
    int n = v.size();
    return n % 2 == 1 ? v.get(n / 2) : (v.get(n / 2 - 1) + v.get(n / 2)) / 2;
  }

  void line(String fmt, Object... args) {
    String s = String.format(Locale.ROOT, fmt, args);
    System.out.println(s);
    System.out.flush();
    report.append(s).append('\n');
  }

  static String loadAverage() {
    try {
      String[] f = Files.readString(Path.of("/proc/loadavg")).trim().split(" ");
      return f[0] + " " + f[1] + " " + f[2];
    } catch (IOException e) {
      return "?";
    }
  }

  /** A kB figure of /proc/PID/status (VmHWM, VmRSS); 0 when the process is gone. */
  static long status(long pid, String field) {
    try {
      for (String l : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
        if (l.startsWith(field + ":")) return Long.parseLong(l.replaceAll("[^0-9]", ""));
      }
    } catch (IOException | UncheckedIOException e) {
      // gone
    }
    return 0;
  }

  static String size(int bytes) {
    return bytes >= 1024 ? bytes / 1024 + " KiB" : bytes + " B";
  }

  static <T> List<T> rotated(List<T> l, int r) {
    List<T> c = new ArrayList<>(l);
    Collections.rotate(c, r);
    return c;
  }

  /** A figure for a table: "-" when it was not measured. */
  static String f(String fmt, double v) {
    return Double.isNaN(v) ? "-" : String.format(Locale.ROOT, fmt, v);
  }

  /** A ratio for a table: "-" when either side was not measured. */
  static String x(double a, double b) {
    return Double.isNaN(a) || Double.isNaN(b) || b == 0 ? "-"
        : String.format(Locale.ROOT, "%.2fx", a / b);
  }

  /** Seconds since the run started, for the phase lines on stderr. */
  void phase(String what) {
    System.err.printf(Locale.ROOT, "bench: %s at %.1f s%n", what, (System.nanoTime() - t0) / 1e9);
  }

  void failed(String cell, Exception e) {
    String s = cell + ": " + e.getMessage();
    failures.add(s);
    System.err.println("bench: cell failed: " + s);
  }

  // --------------------------------------------------------------- contenders --

  /** The API's echo loop measured against the others: the reusing receive where the build has it. */
  String api() {
    return has("zio") ? "api-reuse" : "api-frame";
  }

  /** The raw classes' echo loop: the receive into the caller's array where the build has it. */
  String raw() {
    return has("zio") ? "raw-into" : "raw";
  }

  static final Map<String, String> LABELS = Map.of(
      "api-frame", "API, receive() Frame, send(payload())",
      "api-reuse", "API, receive(byte[]) into one array per connection, send(array, 0, n)",
      "api-direct", "API, receive(ByteBuffer) and send(ByteBuffer), direct buffers",
      "raw", "raw classes: jnSvSelect, jnSvRecv (new array), jnSvGetComp, jnSvSend",
      "raw-into", "raw classes: jnSvRecvInto one array per connection, jnSvSendFrom",
      "serve", "ZelkServer.serve, its default pool over the readiness wait, "
          + "reply.send(request.payload())",
      "java", "java.net.ServerSocket, a thread per connection, one array per connection",
      "netty", "Netty NIO, default event loops, LengthFieldBasedFrameDecoder");

  // ------------------------------------------------------------------- run --

  int run() throws Exception {
    Files.createDirectories(out);
    String loadBefore = loadAverage();
    long started = System.nanoTime();
    int cpus = Runtime.getRuntime().availableProcessors();

    line("zelk side-by-side benchmark (%s: %d interleaved round%s, medians)",
        quick ? "--quick" : "full", rounds, rounds == 1 ? "" : "s");
    line("load average at start: %s (%d CPUs); %s", loadBefore, cpus, serverCpus == null
        ? "nothing pinned"
        : "servers pinned to CPUs " + serverCpus + ", clients and load to " + loadCpus
            + ", one-core cells to CPU " + ONE_CORE);
    line("build measured: %s; echo servers: a fresh JVM per cell, `%s`, load from a separate "
        + "process", buildId, SERVER_HEAP);
    for (String part : List.of("zio", "serve")) {
      if (!has(part)) {
        line("skipped: the cells of %s (%s)", part.equals("zio")
            ? "receive into the caller's memory (api-reuse, raw-into, api-direct)"
            : "the serve loop (serve, the idle flood)", skipped.contains(part)
            ? "--skip " + part : "this build's API has no such part");
      }
    }

    NativeLoadCells native_ = nativeLoadCells();
    if (native_ != null && quick) native_.quick();
    if (baseCp != null) {
      line("baseline build (ZELK_BENCH_BASELINE): %s; its contenders are named NAME@base and run "
          + "in the same rounds%s", baseLibs, baseFeatures.contains("serve") ? ""
              : " (it has no serve loop: only its virtual-thread cells run)");
    }
    Proc load = java("load", loadCpus, "", "load");
    roundTrips();
    phase("round trips done");
    scale(load);
    phase("echo servers done");
    thousands(load);
    phase("thousands of connections done");
    idleFlood(load);
    phase("idle flood done");
    if (native_ != null) {
      native_.run();
      native_.report();
    }
    oneCore();
    phase("one core done");
    launches();
    phase("launches done");
    double maxAlloc = allocations();
    phase("allocation counts done");
    goals(loadBefore, started, cpus, maxAlloc);
    if (native_ != null) native_.goals();

    if (!failures.isEmpty()) {
      line("");
      line("Cells that failed (their figures are missing above):");
      for (String s : failures) line("- %s", s);
    }
    Files.writeString(out.resolve("results.md"), report.toString());
    writeChartData();
    return failures.isEmpty() ? 0 : 1;
  }

  // ---- client round trips against the raw C++ echo server

  List<String> rtClients() {
    List<String> c = new ArrayList<>(List.of("floor", "java", "raw"));
    if (has("zio")) c.addAll(List.of("api-reuse", "api-direct"));
    return c;
  }

  void roundTrips() throws Exception {
    Proc floorSvr = new Proc("floor-server", Stream.concat(pinned(serverCpus).stream(),
        Stream.of(floor, "server")).toList());
    int floorPort = floorSvr.port();
    Map<String, Proc> clients = new LinkedHashMap<>();
    for (String who : rtClients()) {
      clients.put(who, who.equals("floor")
          ? new Proc("floor-client", Stream.concat(pinned(loadCpus).stream(),
              Stream.of(floor, "client")).toList())
          : java("client-" + who, loadCpus, "", "client", who));
    }
    Map<String, Proc> warm = new LinkedHashMap<>();
    warm.put("floor", clients.get("floor"));
    warm.put("java", java("client-java-warm", loadCpus, WARM_HEAP, "client", "java"));
    warm.put("raw", java("client-raw-warm", loadCpus, WARM_HEAP, "client", "raw"));
    List<String> rows = new ArrayList<>();
    for (int s : RT_SIZES) rows.add(Integer.toString(s));
    rows.add("65536w");
    for (int r = 0; r < rounds; ++r) {
      for (String row : rows) {
        boolean w = row.endsWith("w");
        int sz = Integer.parseInt(w ? row.substring(0, row.length() - 1) : row);
        Map<String, Proc> who = w ? warm : clients;
        for (String c : rotated(List.copyOf(who.keySet()), r)) {
          String cmd = String.format("rt %d %d %d %d", floorPort, sz, rtWarm, rtMeasure);
          try {
            add("rt/" + row + "/" + c, 1e6 / Double.parseDouble(who.get(c).ask(cmd)));
          } catch (RuntimeException e) {
            failed("round trip " + row + " " + c, e);
          }
        }
      }
    }
    for (Proc p : clients.values()) p.stop();
    for (Proc p : warm.values()) {
      if (agents.contains(p)) p.stop();
    }
    floorSvr.stop();

    line("");
    line("Client round trip, us per round trip (one connection; peer: raw C++ echo server; "
        + "each client a JVM of its own, default heap unless said)");
    line("| size | C++ floor | java.net.Socket | zelk raw, new array | zelk API, reused byte[] "
        + "| zelk API, direct buffers | raw/java | reused/java | direct/java | raw/floor |");
    line("|---|---|---|---|---|---|---|---|---|---|");
    for (String row : rows) {
      boolean w = row.endsWith("w");
      int sz = Integer.parseInt(w ? row.substring(0, row.length() - 1) : row);
      String k = "rt/" + row + "/";
      double fl = med(k + "floor"), j = med(k + "java"), z = med(k + "raw"),
             re = med(k + "api-reuse"), d = med(k + "api-direct");
      line("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", size(sz),
          w ? " (warm fixed heap)" : "", f("%.1f", fl), f("%.1f", j), f("%.1f", z),
          f("%.1f", re), f("%.1f", d), x(z, j), x(re, j), x(d, j), x(z, fl));
    }
  }

  // ---- echo server cells

  /**
   * One echo-server cell: a fresh server JVM, the load's connections and warm-up, the mark, the
   * measured time, the server's figures. Keys under "echo/SIZE/C/KIND/": rate, p99, share, rss
   * and threads (peaks of the whole cell), young (collections after the mark), youngm (per
   * million messages after the mark), bytes (heap bytes allocated per message after the mark).
   */
  void cell(Proc load, String kind, int size, int conns, int warmMs, int measureMs)
      throws InterruptedException {
    String k = "echo/" + size + "/" + conns + "/" + kind + "/";
    long cellStart = System.nanoTime();
    try {
      Server s = new Server(kind, serverCpus);
      String[] f;
      double[] st;
      try {
        load.ask(String.format("start %d %d %d %d", s.port, size, conns, warmMs));
        awaitStops();
        s.proc.ask("mark");
        f = load.ask("measure " + measureMs).split(" ");
      } finally {
        st = s.finish();
      }
      add(k + "rate", Double.parseDouble(f[0]));
      add(k + "p99", Double.parseDouble(f[1]));
      add(k + "share", Double.parseDouble(f[2]));
      add(k + "young", st[0]);
      add(k + "youngm", st[0] / Double.parseDouble(f[3]) * 1e6);
      if (!Double.isNaN(st[4])) add(k + "bytes", st[4] / Double.parseDouble(f[3]));
      add(k + "threads", st[1]);
      add(k + "rss", st[2]);
      add("cpus", st[3]);
    } catch (IOException | RuntimeException e) {
      failed(String.format("echo %s %s C=%d", kind, size(size), conns), e);
    }
    if (verbose) {
      System.err.printf(Locale.ROOT, "bench: echo %s %s C=%d: %.2f s%n", kind, size(size), conns,
          (System.nanoTime() - cellStart) / 1e9);
    }
  }

  List<String> scaleServers() {
    List<String> s = new ArrayList<>(List.of(api(), raw()));
    if (has("serve")) s.add("serve");
    s.addAll(List.of("java", "netty"));
    return s;
  }

  void scale(Proc load) throws Exception {
    List<String> servers = scaleServers();
    for (int r = 0; r < rounds; ++r) {
      for (int sz : scaleSizes) {
        for (int c : scaleConns) {
          for (String who : rotated(servers, r)) cell(load, who, sz, c, cellWarm, cellMeasure);
        }
      }
    }
    line("");
    line("Echo servers (clients: C java.net.Socket threads ping-ponging in the load JVM):");
    for (String s : servers) line("- %s: %s", s, LABELS.get(s));
    String head = String.join(" | ", servers);
    String api = api();
    String raw = raw();
    line("");
    line("Echo server msg/s");
    line("| size | C | %s | %s/java | %s/java | serve/java | %s/Netty |", head, api, raw, api);
    line("|---|---|%s---|---|---|---|", "---|".repeat(servers.size()));
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        String k = "echo/" + sz + "/" + c + "/";
        StringBuilder row = new StringBuilder();
        for (String s : servers) row.append(f("%.0f", med(k + s + "/rate"))).append(" | ");
        double j = med(k + "java/rate");
        line("| %s | %d | %s%s | %s | %s | %s |", size(sz), c, row, x(med(k + api + "/rate"), j),
            x(med(k + raw + "/rate"), j), x(med(k + "serve/rate"), j),
            x(med(k + api + "/rate"), med(k + "netty/rate")));
      }
    }
    line("");
    line("Echo server p99 round trip, us (lower is better)");
    line("| size | C | %s | %s/java | %s/java | serve/java |", head, api, raw);
    line("|---|---|%s---|---|---|", "---|".repeat(servers.size()));
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        String k = "echo/" + sz + "/" + c + "/";
        StringBuilder row = new StringBuilder();
        for (String s : servers) row.append(f("%.0f", med(k + s + "/p99"))).append(" | ");
        double j = med(k + "java/p99");
        line("| %s | %d | %s%s | %s | %s |", size(sz), c, row, x(med(k + api + "/p99"), j),
            x(med(k + raw + "/p99"), j), x(med(k + "serve/p99"), j));
      }
    }
    line("");
    line("Echo server peak RSS, MB (VmHWM of the server JVM)");
    line("| size | C | %s | %s/java | serve/java |", head, api);
    line("|---|---|%s---|---|", "---|".repeat(servers.size()));
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        String k = "echo/" + sz + "/" + c + "/";
        StringBuilder row = new StringBuilder();
        for (String s : servers) row.append(f("%.0f", med(k + s + "/rss"))).append(" | ");
        double j = med(k + "java/rss");
        line("| %s | %d | %s%s | %s |", size(sz), c, row, x(med(k + api + "/rss"), j),
            x(med(k + "serve/rss"), j));
      }
    }
    line("");
    line("Echo server young collections per million messages (in brackets: the collections; "
        + "collector %s) and heap bytes allocated per message, both of the measured time",
        collector);
    line("| size | C | %s | %s |", head, String.join(" B/msg | ", servers) + " B/msg");
    line("|---|---|%s", "---|".repeat(2 * servers.size()));
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        String k = "echo/" + sz + "/" + c + "/";
        StringBuilder row = new StringBuilder();
        for (String s : servers) {
          row.append(f("%.1f", med(k + s + "/youngm"))).append(" (")
              .append(f("%.0f", med(k + s + "/young"))).append(") | ");
        }
        for (String s : servers) row.append(f("%.0f", med(k + s + "/bytes"))).append(" | ");
        line("| %s | %d | %s", size(sz), c, row.toString().trim());
      }
    }
  }

  // ---- thousands of connections

  List<String> bigServers() {
    List<String> s = new ArrayList<>();
    if (has("serve")) s.add("serve");
    s.addAll(List.of(api(), "java", "netty"));
    return s;
  }

  void thousands(Proc load) throws Exception {
    List<String> servers = bigServers();
    for (int r = 0; r < rounds; ++r) {
      for (int c : bigConns) {
        for (String who : rotated(servers, r)) cell(load, who, BIG_SIZE, c, bigWarm, bigMeasure);
      }
    }
    line("");
    line("Thousands of connections, %s echo (smallest share: the fewest round trips one "
        + "connection made over the fair share, total / C; threads: Java threads the server made)",
        size(BIG_SIZE));
    line("| C | server | msg/s | p99 us | smallest share | threads | peak RSS MB | young/M "
        + "| B/msg | msg/s vs Netty | p99 vs Netty | RSS vs java.net |");
    line("|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (int c : bigConns) {
      String k = "echo/" + BIG_SIZE + "/" + c + "/";
      for (String s : servers) {
        String ks = k + s + "/";
        line("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", c, s,
            f("%.0f", med(ks + "rate")), f("%.0f", med(ks + "p99")), f("%.2f", med(ks + "share")),
            f("%.0f", med(ks + "threads")), f("%.0f", med(ks + "rss")), f("%.1f", med(ks + "youngm")),
            f("%.0f", med(ks + "bytes")),
            x(med(ks + "rate"), med(k + "netty/rate")), x(med(ks + "p99"), med(k + "netty/p99")),
            x(med(ks + "rss"), med(k + "java/rss")));
      }
    }
  }

  // ---- idle flood

  void idleFlood(Proc load) throws Exception {
    line("");
    if (!has("serve")) {
      line("Idle flood: skipped (%s)", skipped.contains("serve") ? "--skip serve"
          : "no serve loop with an idle limit in this build");
      return;
    }
    Path dir = out.resolve("run").resolve("idle");
    long cellStart = System.nanoTime();
    try {
      Server s = new Server("serve", serverCpus, dir, Map.of("ZELK_LOG_DIR", dir.toAbsolutePath().toString()),
          "idle=" + idleLimit);
      String[] f;
      double[] st;
      long lines = 0;
      try {
        awaitStops();
        f = load.ask(String.format("idle %d %d %d", s.port, idleConns, idleLimit),
            IDLE_ANSWER_LIMIT_MS).split(" ");
        // Counted at once: the working client is still connected, and idle from now on.
        try (Stream<Path> files = Files.list(dir)) {
          for (Path p : files.filter(Files::isRegularFile).toList()) {
            lines += Files.readAllLines(p, StandardCharsets.ISO_8859_1).size();
          }
        }
      } finally {
        st = s.finish();
      }
      add("idle/closed", Double.parseDouble(f[0]));
      add("idle/longest", Double.parseDouble(f[1]));
      add("idle/flood", Double.parseDouble(f[2]));
      add("idle/open", Double.parseDouble(f[3]));
      add("idle/trips", Double.parseDouble(f[4]));
      add("idle/slowest", Double.parseDouble(f[5]));
      add("idle/served", f[6].equals("ok") ? 1 : 0);
      add("idle/lines", lines);
      add("idle/threads", st[1]);
      add("idle/rss", st[2]);
      line("Idle flood: %d idle connections against serve with an idle limit of %d ms, and one "
          + "working client (a %d B round trip every %d ms) throughout", idleConns, idleLimit,
          Load.WORKER_SIZE, Load.WORKER_PAUSE_MS);
      line("| closed by the server | longest lived, ms | first open to last close, ms "
          + "| opening took, ms | log lines | working client: round trips, slowest ms, state "
          + "| threads | peak RSS MB |");
      line("|---|---|---|---|---|---|---|---|");
      line("| %s of %d | %s | %s | %s | %d | %s, %s, %s | %.0f | %.0f |", f[0], idleConns, f[1],
          f[2], f[3], lines, f[4], f[5], f[6], st[1], st[2]);
    } catch (IOException | RuntimeException e) {
      failed("idle flood", e);
      line("Idle flood: failed (%s)", e.getMessage());
    }
    if (verbose) {
      System.err.printf(Locale.ROOT, "bench: idle flood: %.2f s%n",
          (System.nanoTime() - cellStart) / 1e9);
    }
  }

  // ---- API over raw classes on one core

  List<String> coreServers() {
    List<String> s = new ArrayList<>(List.of("raw", "api-frame"));
    if (has("zio")) s.addAll(List.of("raw-into", "api-reuse", "api-direct"));
    return s;
  }

  void oneCore() throws Exception {
    List<String> servers = coreServers();
    Proc client = new Proc("floor-client-one-core", List.of("taskset", "-c", ONE_CORE, floor,
        "client"));
    for (int r = 0; r < rounds; ++r) {
      for (String who : rotated(servers, r)) {
        try {
          Server s = new Server(who, ONE_CORE);
          try {
            awaitStops();
            for (int sz : CORE_SIZES) {
              String rate = client.ask(String.format("rt %d %d %d %d", s.port, sz, coreWarm,
                  coreMeasure));
              add("core/" + sz + "/" + who, 1e6 / Double.parseDouble(rate));
            }
          } finally {
            s.finish();
          }
        } catch (IOException | RuntimeException e) {
          failed("one core " + who, e);
        }
      }
    }
    client.stop();
    awaitStops();
    line("");
    line("API over raw classes: us per round trip, server JVM and C++ client both on CPU %s "
        + "(one connection)", ONE_CORE);
    line("| size | %s | %s/%s |", String.join(" | ", servers), api(), raw());
    line("|---|%s---|", "---|".repeat(servers.size()));
    for (int sz : CORE_SIZES) {
      StringBuilder row = new StringBuilder();
      for (String s : servers) row.append(f("%.1f", med("core/" + sz + "/" + s))).append(" | ");
      line("| %s | %s%s |", size(sz), row, x(med("core/" + sz + "/" + api()),
          med("core/" + sz + "/" + raw())));
    }
  }

  // ---- process launches

  void launches() throws Exception {
    Proc launch = java("launch", loadCpus, "", "launch");
    List<String> kinds = List.of("block", "limit", "pb");
    for (int r = 0; r < rounds; ++r) {
      for (String k : rotated(kinds, r)) {
        try {
          add("launch/" + k, Double.parseDouble(launch.ask("launch " + k + " " + launchMeasure)));
        } catch (RuntimeException e) {
          failed("launch " + k, e);
        }
      }
    }
    launch.stop();
    double lb = med("launch/block"), ll = med("launch/limit"), lp = med("launch/pb");
    line("");
    line("Process launches of /bin/true per second (start, wait, close)");
    line("| jnWait(-1) | jnWait(%d ms) | ProcessBuilder | block/limit | limit vs ProcessBuilder |",
        Agent.WAIT_LIMIT_MS);
    line("|---|---|---|---|---|");
    line("| %s | %s | %s | %s | %s |", f("%.0f", lb), f("%.0f", ll), f("%.0f", lp), x(lb, ll),
        x(ll, lp));
  }

  // ---- native allocations per message (a counting run of its own)

  double allocations() throws Exception {
    int[] sizes = {64, 4096};
    double[][] allocs = new double[sizes.length][];
    try {
      List<String> c = new ArrayList<>();
      c.add("env");
      c.add("LD_PRELOAD=" + alloc);
      c.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
      c.add("-Dzelkbench.alloc=" + alloc);
      c.add("-Djava.library.path=" + libs);
      c.add("-cp");
      c.add(cp);
      c.add("zelkbench.Agent");
      c.add("alloc");
      c.add(Integer.toString(freePort()));
      Proc counter = new Proc("alloc", c);
      for (int i = 0; i < sizes.length; ++i) {
        String[] f = counter.ask("alloc " + sizes[i] + " " + allocMessages).split(" ");
        allocs[i] = new double[6];
        for (int k = 0; k < 6; ++k) allocs[i][k] = Double.parseDouble(f[k]);
      }
      counter.stop();
    } catch (RuntimeException e) {
      failed("allocation count", e);
    }
    line("");
    line("Native allocations per message (LD_PRELOAD counter, calls from libzelkCli/libzelkSvr; "
        + "%d messages)", allocMessages);
    line("| size | client (watchdog) malloc+new | client frees | server malloc+new | server frees "
        + "| control: client / server allocations while connecting |");
    line("|---|---|---|---|---|---|");
    double most = Double.NaN;
    for (int i = 0; i < sizes.length; ++i) {
      if (allocs[i] == null) continue;
      line("| %s | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f |", size(sizes[i]), allocs[i][0],
          allocs[i][1], allocs[i][2], allocs[i][3], allocs[i][4], allocs[i][5]);
      double m = Math.max(allocs[i][0], allocs[i][2]);
      most = Double.isNaN(most) ? m : Math.max(most, m);
    }
    return most;
  }

  /** The cells of the native load generator, when its programs were built (Linux). */
  NativeLoadCells nativeLoadCells() {
    if (epollFloor == null || nativeLoad == null) return null;
    String threads = System.getenv("ZELK_BENCH_LOAD_THREADS");
    int loadThreads = threads == null || threads.isEmpty() ? NATIVE_LOAD_THREADS
        : Integer.parseInt(threads);
    Build base = baseCp == null ? null
        : new Build("base", current().java(), baseCp, baseLibs, "");
    Build vt = vtJava == null ? null
        : new Build("", vtJava, vtCp, libs, NativeLoadCells.VT_FLAGS);
    Build baseVt = vtJava == null || baseVtCp == null ? null
        : new Build("base", vtJava, baseVtCp, baseLibs, NativeLoadCells.VT_FLAGS);
    return new NativeLoadCells(this, epollFloor, nativeLoad, loadThreads, base,
        baseFeatures.contains("serve"), vt, baseVt);
  }

  // ---- the goals, one line each

  /** The lowest (or highest) over the scale cells of a ratio of two servers' figures. */
  double extreme(String num, String den, String figure, boolean highest) {
    double e = Double.NaN;
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        String k = "echo/" + sz + "/" + c + "/";
        double v = med(k + num + "/" + figure) / med(k + den + "/" + figure);
        if (Double.isNaN(v)) continue;
        e = Double.isNaN(e) ? v : highest ? Math.max(e, v) : Math.min(e, v);
      }
    }
    return e;
  }

  void goals(String loadBefore, long started, int cpus, double maxAlloc) {
    String api = api();
    int cells = scaleSizes.length * scaleConns.length;
    double young = Double.NaN;
    for (int sz : scaleSizes) {
      for (int c : scaleConns) {
        double v = med("echo/" + sz + "/" + c + "/" + api + "/youngm");
        if (!Double.isNaN(v)) young = Double.isNaN(young) ? v : Math.max(young, v);
      }
    }
    line("");
    line("Goals (load average at start %s, at end %s; %.0f s; API path: %s)", loadBefore,
        loadAverage(), (System.nanoTime() - started) / 1e9, api);
    line("| goal | figure | target | met |");
    line("|---|---|---|---|");
    goal("echo msg/s, API vs java.net, lowest of " + cells + " cells",
        extreme(api, "java", "rate", false), ">= 1.00x", v -> v >= 1.0);
    goal("echo p99, API vs java.net, highest of " + cells + " cells",
        extreme(api, "java", "p99", true), "<= 1.00x", v -> v <= 1.0);
    goal("echo peak RSS, API vs java.net, highest of " + cells + " cells",
        extreme(api, "java", "rss", true), "<= 1.20x", v -> v <= 1.2);
    line("| echo young collections per million messages, API, most of %d cells | %s | 0 | %s |",
        cells, f("%.1f", young), Double.isNaN(young) ? "-" : young == 0 ? "yes" : "no");
    double j64k = med("rt/65536/java");
    goal("round trip 64 KiB, default heap, reused byte[] vs java.net.Socket",
        med("rt/65536/api-reuse") / j64k, "<= 1.00x", v -> v <= 1.0);
    goal("round trip 64 KiB, default heap, direct buffers vs java.net.Socket",
        med("rt/65536/api-direct") / j64k, "<= 0.90x", v -> v <= 0.9);
    goal("round trip 64 KiB, default heap, raw new array vs java.net.Socket (for reference)",
        med("rt/65536/raw") / j64k, "-", v -> false);
    goal("API over raw classes, one core, 64 B", med("core/64/" + api) / med("core/64/" + raw()),
        "<= 1.02x", v -> v <= 1.02);
    goal("API over raw classes, one core, 64 KiB",
        med("core/65536/" + api) / med("core/65536/" + raw()), "<= 1.00x", v -> v <= 1.0);
    for (int c : bigConns) {
      String k = "echo/" + BIG_SIZE + "/" + c + "/";
      line("| C = %d echo: smallest per-connection share, serve (Netty %s, java.net %s) | %s "
          + "| >= 0.50 | %s |", c, f("%.2f", med(k + "netty/share")),
          f("%.2f", med(k + "java/share")), f("%.2f", med(k + "serve/share")),
          met(med(k + "serve/share"), v -> v >= 0.5));
      goal("C = " + c + " echo: msg/s, serve vs Netty", med(k + "serve/rate") / med(k + "netty/rate"),
          ">= 1.50x", v -> v >= 1.5);
      goal("C = " + c + " echo: p99, serve vs Netty", med(k + "serve/p99") / med(k + "netty/p99"),
          "<= 0.50x", v -> v <= 0.5);
      double cores = med("cpus");
      double limit = 2 * cores + POOL_SPARE_THREADS;
      line("| C = %d echo: threads serve made (java.net %s) | %s | <= %s (2 x %s processors + %d) "
          + "| %s |", c, f("%.0f", med(k + "java/threads")), f("%.0f", med(k + "serve/threads")),
          f("%.0f", limit), f("%.0f", cores), POOL_SPARE_THREADS,
          met(med(k + "serve/threads"), v -> v <= limit));
      goal("C = " + c + " echo: peak RSS, serve vs java.net",
          med(k + "serve/rss") / med(k + "java/rss"), "<= 1.00x", v -> v <= 1.0);
    }
    double closed = med("idle/closed");
    line("| idle flood: %d connections, idle limit %d ms: closed / longest lived / log lines "
        + "/ working client served | %s / %s ms / %s / %s | all / <= %d ms / one each / yes "
        + "| %s |", idleConns, idleLimit, f("%.0f", closed), f("%.0f", med("idle/longest")),
        f("%.0f", med("idle/lines")), Double.isNaN(med("idle/served")) ? "-"
            : med("idle/served") == 1 ? "yes" : "no", idleLimit + 1000,
        Double.isNaN(closed) ? "-" : closed == idleConns
            && med("idle/longest") <= idleLimit + 1000 && med("idle/lines") == closed
            && med("idle/served") == 1 ? "yes" : "no");
    goal("client round trip 64 B, raw, vs java.net.Socket", med("rt/64/raw") / med("rt/64/java"),
        "<= 1.00x", v -> v <= 1.0);
    goal("client round trip 64 B, raw, vs C++ floor", med("rt/64/raw") / med("rt/64/floor"),
        "<= 1.10x", v -> v <= 1.10);
    line("| native allocations per message, most of client and server | %s | 0 | %s |",
        f("%.2f", maxAlloc), met(maxAlloc, v -> v == 0));
    goal("jnWait(-1) rate vs jnWait(limit) rate", med("launch/block") / med("launch/limit"),
        "<= 1.10x", v -> v <= 1.10);
  }

  interface Test {
    boolean met(double v);
  }

  static String met(double v, Test t) {
    return Double.isNaN(v) ? "-" : t.met(v) ? "yes" : "no";
  }

  void goal(String what, double ratio, String target, Test t) {
    line("| %s | %s | %s | %s |", what, Double.isNaN(ratio) ? "- (not measured)"
        : String.format(Locale.ROOT, "%.2fx", ratio), target,
        target.equals("-") ? "-" : met(ratio, t));
  }

  // ---- chart data

  /**
   * server.dat: cell, API/java, serve/java, serve/Netty (msg/s). client.dat: row, raw/java,
   * reused/java, direct/java (time per round trip), API/raw on one core.
   */
  void writeChartData() throws IOException {
    StringBuilder s = new StringBuilder("# cell api/java serve/java serve/netty (msg/s ratios)\n");
    String api = api();
    List<String> cells = new ArrayList<>();
    for (int sz : scaleSizes) for (int c : scaleConns) cells.add(sz + "/" + c);
    for (int c : bigConns) cells.add(BIG_SIZE + "/" + c);
    for (String cell : cells) {
      String[] p = cell.split("/");
      String k = "echo/" + cell + "/";
      s.append(String.format(Locale.ROOT, "\"%s C=%s\" %.4f %.4f %.4f%n",
          size(Integer.parseInt(p[0])).replace(" ", ""), p[1],
          med(k + api + "/rate") / med(k + "java/rate"),
          med(k + "serve/rate") / med(k + "java/rate"),
          med(k + "serve/rate") / med(k + "netty/rate")));
    }
    Files.writeString(out.resolve("server.dat"), s.toString());
    StringBuilder c = new StringBuilder(
        "# row raw/java reused/java direct/java (time per round trip ratios)\n");
    for (int sz : RT_SIZES) {
      String k = "rt/" + sz + "/";
      double j = med(k + "java");
      c.append(String.format(Locale.ROOT, "\"%s\" %.4f %.4f %.4f%n", size(sz).replace(" ", ""),
          med(k + "raw") / j, med(k + "api-reuse") / j, med(k + "api-direct") / j));
    }
    c.append(String.format(Locale.ROOT, "\"64KiB warm\" %.4f NaN NaN%n",
        med("rt/65536w/raw") / med("rt/65536w/java")));
    for (int sz : CORE_SIZES) {
      c.append(String.format(Locale.ROOT, "\"API/raw %s 1 core\" %.4f NaN NaN%n",
          size(sz).replace(" ", ""), med("core/" + sz + "/" + api) / med("core/" + sz + "/" + raw())));
    }
    Files.writeString(out.resolve("client.dat"), c.toString());
    Files.writeString(out.resolve("title.txt"),
        String.format("zelk side by side, %s, load average %s", quick ? "--quick" : "full",
            loadAverage()));
  }
}
