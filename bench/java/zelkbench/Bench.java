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
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The side-by-side benchmark's driver (run by scripts/bench.sh). Starts every server and client
 * as a process of its own ({@link zelkbench.Agent}, bench_floor), runs interleaved rounds (each round visits
 * the contenders in a rotated order), takes medians, prints the table with ratios and writes it
 * with the chart's data files into the output directory.
 *
 * <p>Arguments: --quick, --out DIR, --floor PATH (bench_floor), --alloc PATH (the counting
 * allocator), --libs DIR (the zelk libraries), --cp CLASSPATH (zelk.jar, the agents, Netty,
 * HdrHistogram).
 */
public final class Bench {
  /** No single answer from an agent may take longer: the run is bounded even if one hangs. */
  static final long ANSWER_LIMIT_MS = 60_000;
  static final long START_LIMIT_MS = 30_000;
  static final String WARM_HEAP = "-Xms512m -Xmx512m -XX:+AlwaysPreTouch";
  static final int[] RT_SIZES = {64, 4096, 65536};
  static final int[] LOAD_SIZES = {64, 4096};
  static final int[] CONNS = {1, 16, 64, 256};
  static final int RSS_SAMPLE_MS = 20;

  // run settings: full / quick
  int rounds = 5;
  int rtWarm = 150;
  int rtMeasure = 400;
  int loadWarm = 200;
  int loadMeasure = 500;
  int launchMeasure = 500;
  int allocMessages = 2000;
  boolean quick;
  /** Times every echo-server cell on stderr (ZELK_BENCH_VERBOSE=1). */
  final boolean verbose = "1".equals(System.getenv("ZELK_BENCH_VERBOSE"));

  Path out = Path.of("build/bench");
  String floor;
  String alloc;
  String libs;
  String cp;

  final List<Proc> agents = new ArrayList<>();
  final Map<String, List<Double>> samples = new LinkedHashMap<>();
  final StringBuilder report = new StringBuilder();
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
        default -> throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    if (b.quick) {
      b.rounds = 1;
      b.rtWarm = 60;
      b.rtMeasure = 120;
      b.loadWarm = 80;
      b.loadMeasure = 150;
      b.launchMeasure = 150;
      b.allocMessages = 300;
    }
    int status;
    try {
      status = b.run();
    } finally {
      b.stopAll();
    }
    System.exit(status);
  }

  // ------------------------------------------------------------------ agents --

  /** A child process answering one line per command line. */
  final class Proc {
    final String name;
    final Process p;
    final PrintWriter in;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();

    Proc(String name, List<String> command) throws IOException {
      this.name = name;
      Path run = out.resolve("run");
      Files.createDirectories(run);
      ProcessBuilder pb = new ProcessBuilder(command).directory(run.toFile())
          .redirectError(ProcessBuilder.Redirect.appendTo(run.resolve(name + ".err").toFile()));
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
      in.println(command);
      return next(ANSWER_LIMIT_MS);
    }

    int port() throws InterruptedException {
      String l = next(START_LIMIT_MS);
      if (!l.startsWith("port ")) throw new IllegalStateException(name + ": " + l);
      return Integer.parseInt(l.substring(5));
    }
  }

  Proc java(String name, String flags, String... args) throws IOException {
    List<String> c = new ArrayList<>();
    c.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    if (!flags.isEmpty()) Collections.addAll(c, flags.split(" "));
    c.add("-Djava.library.path=" + libs);
    c.add("-cp");
    c.add(cp);
    c.add("zelkbench.Agent");
    Collections.addAll(c, args);
    return new Proc(name, c);
  }

  void stopAll() {
    for (Proc a : agents) a.in.close();
    for (Proc a : agents) {
      try {
        if (!a.p.waitFor(5, TimeUnit.SECONDS)) a.p.destroyForcibly();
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

  static long rssKb(long pid) {
    try {
      for (String l : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
        if (l.startsWith("VmRSS:")) return Long.parseLong(l.replaceAll("[^0-9]", ""));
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

  // ------------------------------------------------------------------- run --

  int run() throws Exception {
    Files.createDirectories(out);
    String loadBefore = loadAverage();
    long started = System.nanoTime();

    // Servers: the raw C++ echo (the round-trip peer) and the three contenders.
    Proc floorSvr = new Proc("floor-server", List.of(floor, "server"));
    int zelkPort = freePort();
    Proc zelkSvr = java("zelk-server", "", "server-zelk", Integer.toString(zelkPort));
    Proc javaSvr = java("java-server", "", "server-java");
    Proc nettySvr = java("netty-server", "", "server-netty");
    // Clients.
    Proc floorCli = new Proc("floor-client", List.of(floor, "client"));
    Proc zelkCli = java("zelk-client", "", "client-zelk");
    Proc javaCli = java("java-client", "", "client-java");
    Proc zelkWarm = java("zelk-client-warm", WARM_HEAP, "client-zelk");
    Proc javaWarm = java("java-client-warm", WARM_HEAP, "client-java");
    Proc load = java("load", "", "load");
    Proc launch = java("launch", "", "launch");

    int floorPort = floorSvr.port();
    phase("agents starting");
    Map<String, Integer> serverPort = new LinkedHashMap<>();
    serverPort.put("zelk", zelkSvr.port());
    serverPort.put("java", javaSvr.port());
    serverPort.put("netty", nettySvr.port());
    Map<String, Proc> servers = Map.of("zelk", zelkSvr, "java", javaSvr, "netty", nettySvr);

    phase("servers ready");
    line("zelk side-by-side benchmark (%s: %d interleaved round%s, medians)",
        quick ? "--quick" : "full", rounds, rounds == 1 ? "" : "s");
    line("load average at start: %s (%d CPUs); nothing pinned", loadBefore,
        Runtime.getRuntime().availableProcessors());

    // ---- client round trips against the raw C++ echo server
    Map<String, Proc> rtClients = new LinkedHashMap<>();
    rtClients.put("floor", floorCli);
    rtClients.put("java", javaCli);
    rtClients.put("zelk", zelkCli);
    List<String> rtRows = new ArrayList<>();
    for (int s : RT_SIZES) rtRows.add(Integer.toString(s));
    rtRows.add("65536w");
    for (int r = 0; r < rounds; ++r) {
      for (String row : rtRows) {
        boolean warm = row.endsWith("w");
        int sz = Integer.parseInt(warm ? row.substring(0, row.length() - 1) : row);
        for (String who : rotated(List.copyOf(rtClients.keySet()), r)) {
          Proc a = rtClients.get(who);
          if (warm && who.equals("zelk")) a = zelkWarm;
          if (warm && who.equals("java")) a = javaWarm;
          String cmd = String.format("rt %d %d %d %d", floorPort, sz, rtWarm, rtMeasure);
          add("rt/" + row + "/" + who, 1e6 / Double.parseDouble(a.ask(cmd)));
        }
      }
    }
    line("");
    line("Client round trip, us per round trip (one connection; peer: raw C++ echo server)");
    line("| size | C++ floor | java.net.Socket | zelk (watchdog) | zelk/java | zelk/floor |");
    line("|---|---|---|---|---|---|");
    for (String row : rtRows) {
      boolean warm = row.endsWith("w");
      int sz = Integer.parseInt(warm ? row.substring(0, row.length() - 1) : row);
      double f = med("rt/" + row + "/floor"), j = med("rt/" + row + "/java"),
             z = med("rt/" + row + "/zelk");
      line("| %s%s | %.1f | %.1f | %.1f | %.2fx | %.2fx |", size(sz),
          warm ? " (warm fixed heap)" : "", f, j, z, z / j, z / f);
    }

    phase("round trips done");
    // ---- echo server scale table
    List<String> names = List.copyOf(serverPort.keySet());
    for (int r = 0; r < rounds; ++r) {
      for (int sz : LOAD_SIZES) {
        for (int c : CONNS) {
          for (String who : rotated(names, r)) {
            AtomicLong peak = new AtomicLong();
            long pid = servers.get(who).p.pid();
            Thread sampler = new Thread(() -> {
              while (!Thread.currentThread().isInterrupted()) {
                peak.accumulateAndGet(rssKb(pid), Math::max);
                try {
                  Thread.sleep(RSS_SAMPLE_MS);
                } catch (InterruptedException e) {
                  return;
                }
              }
            });
            sampler.start();
            long cellStart = System.nanoTime();
            String[] f = load.ask(String.format("load %d %d %d %d %d", serverPort.get(who), sz, c,
                loadWarm, loadMeasure)).split(" ");
            if (verbose) {
              System.err.printf(Locale.ROOT, "bench: load %s %d B C=%d: %.2f s%n", who, sz, c,
                  (System.nanoTime() - cellStart) / 1e9);
            }
            sampler.interrupt();
            sampler.join();
            String key = "load/" + sz + "/" + c + "/" + who;
            add(key + "/rate", Double.parseDouble(f[0]));
            add(key + "/p99", Double.parseDouble(f[1]));
            add(key + "/rss", peak.get() / 1024.0);
          }
        }
      }
    }
    line("");
    line("Echo server, msg/s (clients: C java.net.Socket threads in another JVM, ping-pong)");
    line("| size | C | zelk | java.net | Netty | zelk/java | zelk/Netty | p99 us zelk / java / Netty "
        + "| p99 zelk/java |");
    line("|---|---|---|---|---|---|---|---|---|");
    for (int sz : LOAD_SIZES) {
      for (int c : CONNS) {
        String k = "load/" + sz + "/" + c + "/";
        double z = med(k + "zelk/rate"), j = med(k + "java/rate"), n = med(k + "netty/rate");
        double pz = med(k + "zelk/p99"), pj = med(k + "java/p99"), pn = med(k + "netty/p99");
        line("| %s | %d | %.0f | %.0f | %.0f | %.2fx | %.2fx | %.0f / %.0f / %.0f | %.2fx |",
            size(sz), c, z, j, n, z / j, z / n, pz, pj, pn, pz / pj);
      }
    }
    line("");
    line("Server RSS at C=256, MB (peak during the run)");
    line("| size | zelk | java.net | Netty | zelk/java |");
    line("|---|---|---|---|---|");
    for (int sz : LOAD_SIZES) {
      String k = "load/" + sz + "/256/";
      double z = med(k + "zelk/rss"), j = med(k + "java/rss"), n = med(k + "netty/rss");
      line("| %s | %.0f | %.0f | %.0f | %.2fx |", size(sz), z, j, n, z / j);
    }

    phase("echo servers done");
    // ---- process launches
    List<String> kinds = List.of("block", "limit", "pb");
    for (int r = 0; r < rounds; ++r) {
      for (String k : rotated(kinds, r)) {
        add("launch/" + k, Double.parseDouble(launch.ask("launch " + k + " " + launchMeasure)));
      }
    }
    double lb = med("launch/block"), ll = med("launch/limit"), lp = med("launch/pb");
    line("");
    line("Process launches of /bin/true per second (start, wait, close)");
    line("| jnWait(-1) | jnWait(%d ms) | ProcessBuilder | block/limit | limit vs ProcessBuilder |",
        zelkbench.Agent.WAIT_LIMIT_MS);
    line("|---|---|---|---|---|");
    line("| %.0f | %.0f | %.0f | %.2fx | %.2fx |", lb, ll, lp, lb / ll, ll / lp);

    phase("launches done");
    // ---- native allocations per message (a counting run of its own)
    double[][] allocs = new double[LOAD_SIZES.length][];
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
      for (int i = 0; i < LOAD_SIZES.length; ++i) {
        String[] f = counter.ask("alloc " + LOAD_SIZES[i] + " " + allocMessages).split(" ");
        allocs[i] = new double[6];
        for (int k = 0; k < 6; ++k) allocs[i][k] = Double.parseDouble(f[k]);
      }
    } catch (RuntimeException e) {
      line("allocation count failed: %s", e.getMessage());
    }
    line("");
    line("Native allocations per message (LD_PRELOAD counter, calls from libzelkCli/libzelkSvr; "
        + "%d messages)", allocMessages);
    line("| size | client (watchdog) malloc+new | client frees | server malloc+new | server frees "
        + "| control: client / server allocations while connecting |");
    line("|---|---|---|---|---|---|");
    for (int i = 0; i < LOAD_SIZES.length; ++i) {
      if (allocs[i] == null) continue;
      line("| %s | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f |", size(LOAD_SIZES[i]), allocs[i][0],
          allocs[i][1], allocs[i][2], allocs[i][3], allocs[i][4], allocs[i][5]);
    }

    phase("allocation counts done");
    // ---- the goals, one line each
    double minTput = Double.MAX_VALUE, maxP99 = 0;
    for (int sz : LOAD_SIZES) {
      for (int c : CONNS) {
        String k = "load/" + sz + "/" + c + "/";
        minTput = Math.min(minTput, med(k + "zelk/rate") / med(k + "java/rate"));
        maxP99 = Math.max(maxP99, med(k + "zelk/p99") / med(k + "java/p99"));
      }
    }
    double rss = Math.max(med("load/64/256/zelk/rss") / med("load/64/256/java/rss"),
        med("load/4096/256/zelk/rss") / med("load/4096/256/java/rss"));
    double rt64 = med("rt/64/zelk") / med("rt/64/java");
    double rt64k = med("rt/65536w/zelk") / med("rt/65536w/java");
    double rtFloor = med("rt/64/zelk") / med("rt/64/floor");
    double maxAlloc = 0;
    for (double[] a : allocs) {
      if (a != null) maxAlloc = Math.max(maxAlloc, Math.max(a[0], a[2]));
    }
    String loadAfter = loadAverage();
    line("");
    line("Goals (load average at start %s, at end %s; %.0f s)", loadBefore, loadAfter,
        (System.nanoTime() - started) / 1e9);
    line("| goal | figure | target | met |");
    line("|---|---|---|---|");
    goal("server msg/s vs java.net, lowest of 8 cells", minTput, ">= 1.00x", minTput >= 1.0);
    goal("server p99 vs java.net, highest of 8 cells", maxP99, "<= 1.00x", maxP99 <= 1.0);
    goal("server RSS at C=256 vs java.net", rss, "<= 1.20x", rss <= 1.2);
    goal("client round trip 64 B vs java.net.Socket", rt64, "<= 1.00x", rt64 <= 1.0);
    goal("client round trip 64 KiB warm heap vs java.net.Socket", rt64k, "<= 1.00x", rt64k <= 1.0);
    goal("client round trip 64 B vs C++ floor", rtFloor, "<= 1.10x", rtFloor <= 1.10);
    line("| native allocations per message, most of client and server | %.2f | 0 | %s |",
        maxAlloc, maxAlloc == 0 ? "yes" : "no");
    goal("jnWait(-1) rate vs jnWait(limit) rate", lb / ll, "<= 1.10x", lb / ll <= 1.10);

    Files.writeString(out.resolve("results.md"), report.toString());
    writeChartData(rtRows);
    return 0;
  }

  /** Seconds since the run started, for the phase lines on stderr. */
  void phase(String what) {
    System.err.printf(Locale.ROOT, "bench: %s at %.1f s%n", what, (System.nanoTime() - t0) / 1e9);
  }

  void goal(String what, double ratio, String target, boolean met) {
    line("| %s | %.2fx | %s | %s |", what, ratio, target, met ? "yes" : "no");
  }

  /** server.dat: cell, zelk/java, zelk/Netty (msg/s). client.dat: row, zelk/java, zelk/floor. */
  void writeChartData(List<String> rtRows) throws IOException {
    StringBuilder s = new StringBuilder("# cell zelk/java zelk/netty (msg/s ratios)\n");
    for (int sz : LOAD_SIZES) {
      for (int c : CONNS) {
        String k = "load/" + sz + "/" + c + "/";
        s.append(String.format(Locale.ROOT, "\"%s C=%d\" %.4f %.4f%n", size(sz).replace(" ", ""),
            c, med(k + "zelk/rate") / med(k + "java/rate"),
            med(k + "zelk/rate") / med(k + "netty/rate")));
      }
    }
    Files.writeString(out.resolve("server.dat"), s.toString());
    StringBuilder c = new StringBuilder("# row zelk/java zelk/floor (time per round trip ratios)\n");
    for (String row : rtRows) {
      boolean warm = row.endsWith("w");
      int sz = Integer.parseInt(warm ? row.substring(0, row.length() - 1) : row);
      c.append(String.format(Locale.ROOT, "\"%s%s\" %.4f %.4f%n", size(sz).replace(" ", ""),
          warm ? " warm" : "", med("rt/" + row + "/zelk") / med("rt/" + row + "/java"),
          med("rt/" + row + "/zelk") / med("rt/" + row + "/floor")));
    }
    c.append(String.format(Locale.ROOT, "\"jnWait limit\" %.4f NaN%n",
        med("launch/block") / med("launch/limit")));
    Files.writeString(out.resolve("client.dat"), c.toString());
    Files.writeString(out.resolve("title.txt"),
        String.format("zelk side by side, %s, load average %s", quick ? "--quick" : "full",
            loadAverage()));
  }
}
