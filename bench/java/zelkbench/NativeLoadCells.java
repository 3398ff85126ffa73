package zelkbench;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The cells driven by the native load generator (bench_load: a few threads, many connections
 * each, every answer checked), which no server here saturates: the serve loop against Netty and
 * the event-loop floor (bench_epoll_floor) at thousands of connections, with the server's CPU and
 * system calls per message; and, on a JVM with virtual threads, receives that block on one
 * carrier and a thread-per-connection echo on virtual threads at ten thousand connections. With a
 * baseline build (ZELK_BENCH_BASELINE), its zelk contenders run beside the build under test,
 * interleaved in the same rounds.
 */
final class NativeLoadCells {
  /**
   * The virtual-thread JVMs' flags beyond the build's. Their echo servers hold a 64 KiB array
   * per connection, 640 MB at C = 10,000: a larger heap than the other cells' fixed one (the
   * same for both servers), which these flags override.
   */
  static final String VT_FLAGS = "--enable-native-access=ALL-UNNAMED -Xmx2g";
  /** The blocked receives run with one carrier. */
  static final String ONE_CARRIER = "-Djdk.virtualThreadScheduler.parallelism=1";
  /** The load's answer to "start" may wait for thousands of connections to open. */
  static final long START_LIMIT_MS = 180_000;
  static final int VT_SIZE = 64;

  final Bench b;
  final String epollFloor;
  final String nativeLoad;
  final int loadThreads;
  /** Builds: the one under test, and where given a baseline; JDK 25 forms of both (or null). */
  final Bench.Build current;
  final Bench.Build base;
  final Bench.Build vt;
  final Bench.Build baseVt;
  final boolean serveInBase;

  // run settings: full / quick
  int[] sizes = {64, 4096};
  int[] conns = {1024, 2048};
  /**
   * Per size: warm-up, the measured window and the system calls' window, ms. The goals' cells
   * (64 B) measure the share over 5 s; the system calls' rate is set against the load's in the
   * same stretch of time, which a longer window makes steadier on a busy machine.
   */
  Map<Integer, int[]> windows =
      Map.of(64, new int[] {1000, 5000, 2000}, 4096, new int[] {500, 2000, 1000});
  /** The virtual-thread cells' system calls' window. */
  int syscallMs = 2000;
  int vtConns = 10_000;
  int vtWarm = 1000;
  int vtMeasure = 3000;
  int blockClients = 10_000;
  int blockTrips = 1000;
  int blockLimitMs = 10_000;

  Bench.Proc load;
  final List<String> notes = new ArrayList<>();

  NativeLoadCells(Bench b, String epollFloor, String nativeLoad, int loadThreads,
      Bench.Build base, boolean serveInBase, Bench.Build vt, Bench.Build baseVt) {
    this.b = b;
    this.epollFloor = epollFloor;
    this.nativeLoad = nativeLoad;
    this.loadThreads = loadThreads;
    this.current = b.current();
    this.base = base;
    this.serveInBase = serveInBase;
    this.vt = vt;
    this.baseVt = baseVt;
  }

  void quick() {
    sizes = new int[] {64};
    conns = new int[] {256};
    windows = Map.of(64, new int[] {300, 500, 300});
    syscallMs = 300;
    vtConns = 1000;
    vtWarm = 300;
    vtMeasure = 500;
    blockClients = 1000;
    blockTrips = 200;
    blockLimitMs = 3000;
  }

  // ------------------------------------------------------------------ servers --

  /** A server of one cell: where it listens, its process, and its figures once done. */
  interface Handle {
    int port();

    long pid();

    /** Ends it: peak RSS in MB, Java threads it made, carriers (NaN where they do not apply). */
    double[] finish() throws InterruptedException;
  }

  /** A contender: a name for the tables and how to start a fresh server. */
  interface Contender {
    String name();

    Handle start() throws IOException, InterruptedException;
  }

  Contender jvm(Bench.Build build, String kind) {
    return new Contender() {
      @Override
      public String name() {
        return build.tag(kind);
      }

      @Override
      public Handle start() throws IOException, InterruptedException {
        Bench.Server s = b.new Server(build, kind, b.serverCpus, b.out.resolve("run"), Map.of());
        return new Handle() {
          @Override
          public int port() {
            return s.port;
          }

          @Override
          public long pid() {
            return s.proc.p.pid();
          }

          @Override
          public double[] finish() throws InterruptedException {
            double[] st = s.finish();
            return new double[] {st[2], st[1], st[5]};
          }
        };
      }
    };
  }

  Contender floor() {
    return new Contender() {
      @Override
      public String name() {
        return "floor";
      }

      @Override
      public Handle start() throws IOException, InterruptedException {
        List<String> c = b.pinned(b.serverCpus);
        c.add(epollFloor);
        Bench.Proc p = b.new Proc("server-epoll-floor", c);
        int port;
        try {
          port = p.port();
        } catch (RuntimeException e) {
          p.stop();
          throw e;
        }
        return new Handle() {
          @Override
          public int port() {
            return port;
          }

          @Override
          public long pid() {
            return p.p.pid();
          }

          @Override
          public double[] finish() {
            double rss = Bench.status(p.p.pid(), "VmHWM") / 1024.0;
            p.stopLater();
            return new double[] {rss, Double.NaN, Double.NaN};
          }
        };
      }
    };
  }

  List<Contender> floorContenders() {
    List<Contender> c = new ArrayList<>();
    if (b.has("serve")) c.add(jvm(current, "serve"));
    if (base != null && serveInBase) c.add(jvm(base, "serve"));
    c.add(jvm(current, "netty"));
    c.add(floor());
    return c;
  }

  List<Contender> vtContenders() {
    List<Contender> c = new ArrayList<>();
    c.add(jvm(vt, "api-vt"));
    if (baseVt != null) c.add(jvm(baseVt, "api-vt"));
    c.add(jvm(vt, "java-vt"));
    return c;
  }

  // --------------------------------------------------------------------- cells --

  static Map<String, Double> figures(String answer) {
    Map<String, Double> m = new HashMap<>();
    for (String kv : answer.trim().split(" ")) {
      int eq = kv.indexOf('=');
      if (eq > 0) m.put(kv.substring(0, eq), Double.parseDouble(kv.substring(eq + 1)));
    }
    return m;
  }

  /**
   * One cell: a fresh server, the load's connections and warm-up, the measured window (rate,
   * latency, shares, server CPU), the server's threads, a second short window under perf for the
   * system calls, the load stopped, the server's peak RSS. Keys under prefix + contender + "/".
   */
  void cell(String prefix, Contender who, int size, int c, int warmMs, int measureMs, int callsMs)
      throws InterruptedException {
    String k = prefix + who.name() + "/";
    long cellStart = System.nanoTime();
    try {
      Handle s = who.start();
      Map<String, Double> w;
      Map<String, Double> calls = null;
      double osThreads;
      double[] st;
      try {
        String ready = load.ask(String.format("start %d %d %d %d", s.port(), size, c, warmMs),
            START_LIMIT_MS);
        b.awaitStops();
        w = figures(load.ask(String.format("window %d %d", measureMs, s.pid()),
            measureMs + Bench.ANSWER_LIMIT_MS));
        osThreads = Bench.status(s.pid(), "Threads");
        if (SyscallCount.available()) calls = syscalls(s.pid(), callsMs);
        b.add(k + "connect", Double.parseDouble(ready.split(" ")[1]));
      } finally {
        try {
          load.ask("stop");
        } finally {
          st = s.finish();
        }
      }
      double msgs = w.get("messages");
      for (String f : List.of("rate", "p50", "p99", "p999", "min_median", "min_fair", "served",
          "errors", "busiest")) {
        b.add(k + f, w.get(f));
      }
      if (w.get("server_cpu_s") >= 0 && msgs > 0) {
        b.add(k + "cpu", w.get("server_cpu_s") / msgs * 1e6);
        b.add(k + "cpus", w.get("server_cpu_s") / (w.get("ms") / 1e3));
      }
      b.add(k + "loadcpus", w.get("load_cpu_s") / (w.get("ms") / 1e3));
      b.add(k + "threads", osThreads);
      b.add(k + "rss", st[0]);
      if (!Double.isNaN(st[2])) b.add(k + "carriers", st[2]);
      if (calls != null) {
        for (Map.Entry<String, Double> e : calls.entrySet()) b.add(k + "sys/" + e.getKey(), e.getValue());
      }
    } catch (IOException | RuntimeException e) {
      b.failed(String.format("native load %s %s C=%d", who.name(), Bench.size(size), c), e);
    }
    if (b.verbose) {
      System.err.printf(Locale.ROOT, "bench: native load %s %s C=%d: %.2f s%n", who.name(),
          Bench.size(size), c, (System.nanoTime() - cellStart) / 1e9);
    }
  }

  /** System calls per message of the server over a window of its own. */
  Map<String, Double> syscalls(long pid, int ms) throws IOException, InterruptedException {
    Map<String, Double> perMessage = new HashMap<>();
    try (SyscallCount perf = new SyscallCount(pid, b.out.resolve("run").resolve("perf"))) {
      load.ask("begin 0");
      perf.enable();
      Thread.sleep(ms);
      perf.disable();
      Map<String, Double> w = figures(load.ask("end"));
      double rate = w.get("rate");
      for (Map.Entry<String, Double> e : perf.finish().entrySet()) {
        perMessage.put(e.getKey(), rate > 0 ? e.getValue() / rate : Double.NaN);
      }
    } catch (IOException e) {
      notes.add("system calls not counted for one cell: " + e.getMessage());
      return null;
    }
    return perMessage;
  }

  void run() throws Exception {
    List<String> c = b.pinned(b.loadCpus);
    c.add(nativeLoad);
    c.add(Integer.toString(loadThreads));
    load = b.new Proc("load-native", c);
    try {
      floorCells();
      b.phase("native load: serve loop against the floor done");
      if (vt == null) {
        notes.add("virtual threads: skipped (no JDK 25 at /usr/lib/jvm/temurin-25-jdk-amd64, or "
            + "this build's API has no receive into the caller's array)");
      } else {
        blockedReceives();
        vtCells();
        b.phase("native load: virtual threads done");
      }
    } finally {
      load.stop();
      b.awaitStops();
    }
  }

  void floorCells() throws InterruptedException {
    List<Contender> who = floorContenders();
    for (int r = 0; r < b.rounds; ++r) {
      for (int sz : sizes) {
        for (int n : conns) {
          int[] win = windows.get(sz);
          for (Contender x : Bench.rotated(who, r)) {
            cell(key(sz, n), x, sz, n, win[0], win[1], win[2]);
          }
        }
      }
    }
  }

  static String key(int size, int c) {
    return "nl/" + size + "/" + c + "/";
  }

  void vtCells() throws InterruptedException {
    List<Contender> who = vtContenders();
    for (int r = 0; r < b.rounds; ++r) {
      for (Contender x : Bench.rotated(who, r)) {
        cell(key(VT_SIZE, vtConns), x, VT_SIZE, vtConns, vtWarm, vtMeasure, syscallMs);
      }
    }
  }

  /** Receives blocked on one carrier: a fresh JVM per run, against the epoll floor. */
  void blockedReceives() throws Exception {
    List<String> fc = b.pinned(b.serverCpus);
    fc.add(epollFloor);
    Bench.Proc floorServer = b.new Proc("blocked-receives-floor", fc);
    int port = floorServer.port();
    List<String[]> kinds = new ArrayList<>();
    kinds.add(new String[] {"zelk", ""});
    if (baseVt != null) kinds.add(new String[] {"zelk", baseVt.name()});
    kinds.add(new String[] {"java", ""});
    try {
      for (int r = 0; r < b.rounds; ++r) {
        for (String[] kind : Bench.rotated(kinds, r)) {
          Bench.Build build = kind[1].isEmpty() ? vt : baseVt;
          String name = build.tag(kind[0]);
          List<String> c = b.pinned(b.loadCpus);
          c.add(build.java());
          if (!build.flags().isEmpty()) Collections.addAll(c, build.flags().split(" "));
          c.add(ONE_CARRIER);
          c.add("-Djava.library.path=" + build.libs());
          c.add("-cp");
          c.add(build.cp());
          c.add("zelkbench.BlockedReceives");
          Collections.addAll(c, kind[0], Integer.toString(port), Integer.toString(blockClients),
              Integer.toString(blockTrips), Integer.toString(blockLimitMs));
          try {
            Bench.Proc p = b.new Proc("blocked-receives-" + name, c);
            try {
              String[] f = p.next(START_LIMIT_MS + blockLimitMs).split(" ");
              b.add("block/" + name + "/entered", Double.parseDouble(f[1]));
              b.add("block/" + name + "/trips", Double.parseDouble(f[3]));
              b.add("block/" + name + "/ms", Double.parseDouble(f[5]));
            } finally {
              p.stop();
            }
          } catch (IOException | RuntimeException e) {
            b.failed("blocked receives " + name, e);
          }
        }
      }
    } finally {
      floorServer.stop();
    }
  }

  // -------------------------------------------------------------------- tables --

  void report() {
    List<Contender> who = floorContenders();
    b.line("");
    b.line("The serve loop against the floor, driven by the native load generator (bench_load: %d "
        + "threads on CPUs %s, each connection a closed loop of one frame, every answer checked)",
        loadThreads, b.loadCpus == null ? "any" : b.loadCpus);
    b.line("- floor: bench_epoll_floor, C++, one epoll thread per CPU, one receive takes every "
        + "frame that has arrived, one send answers them");
    b.line("- server CPU per message: user + system time of the server process over the "
        + "measured window (/proc/PID/stat) per answer; server CPUs: that time over the window");
    b.line("- system calls per message: %s", SyscallCount.available() ? "perf stat on the "
        + "system-call tracepoints (counting, not tracing) of every server thread over a "
        + "window of its own right after the measured one, set against the load's rate in that "
        + "window; the groups: recv "
        + "(recvfrom, recvmsg, read, readv), send (sendto, sendmsg, write, writev), wait "
        + "(epoll_wait, epoll_pwait, poll), ctl (epoll_ctl), futex"
        : "not counted (perf cannot count tracepoints here)");
    b.line("- smallest share: the fewest answers one connection got in the measured window over "
        + "the median connection's, and over the fair share (total / C); served: connections "
        + "answered in the window");
    b.line("- threads: the server process's threads (/proc/PID/status); load CPUs: the load "
        + "generator's CPU time over the window, and its busiest thread's share of it");
    b.line("- measured window: %s", windowsText());
    b.line("");
    b.line("| size | C | server | msg/s | p50 us | p99 us | p99.9 us | server CPU us/msg "
        + "| server CPUs | syscalls/msg | recv / send / wait / ctl / futex per msg "
        + "| smallest share: median / fair | served | errors | threads | peak RSS MB "
        + "| load CPUs / busiest thread |");
    b.line("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (int sz : sizes) {
      for (int n : conns) {
        for (Contender x : who) row(key(sz, n), Bench.size(sz), Integer.toString(n), x.name());
      }
    }
    b.line("");
    b.line("Ratios of the same cells (CPU per message: lower is better)");
    b.line("| size | C | server | msg/s vs Netty | p99 vs Netty | CPU/msg vs floor "
        + "| CPU/msg vs Netty | syscalls/msg vs floor | msg/s vs floor |");
    b.line("|---|---|---|---|---|---|---|---|---|");
    for (int sz : sizes) {
      for (int n : conns) {
        String k = key(sz, n);
        for (Contender x : who) {
          String s = k + x.name() + "/";
          b.line("| %s | %d | %s | %s | %s | %s | %s | %s | %s |", Bench.size(sz), n, x.name(),
              Bench.x(b.med(s + "rate"), b.med(k + "netty/rate")),
              Bench.x(b.med(s + "p99"), b.med(k + "netty/p99")),
              Bench.x(b.med(s + "cpu"), b.med(k + "floor/cpu")),
              Bench.x(b.med(s + "cpu"), b.med(k + "netty/cpu")),
              Bench.x(b.med(s + "sys/total"), b.med(k + "floor/sys/total")),
              Bench.x(b.med(s + "rate"), b.med(k + "floor/rate")));
        }
      }
    }
    if (vt != null) reportVirtual();
    for (String n : notes) b.line("- note: %s", n);
  }

  String windowsText() {
    StringBuilder s = new StringBuilder();
    for (int sz : sizes) {
      int[] w = windows.get(sz);
      if (s.length() > 0) s.append("; ");
      s.append(String.format(Locale.ROOT, "%s: %d ms warm, %d ms measured, %d ms of system calls",
          Bench.size(sz), w[0], w[1], w[2]));
    }
    return s.toString();
  }

  void row(String k, String size, String c, String name) {
    String s = k + name + "/";
    b.line("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s / %s / %s / %s | %s / %s "
        + "| %s of %s | %s | %s | %s | %s / %s |", size, c, name, Bench.f("%.0f", b.med(s + "rate")),
        Bench.f("%.0f", b.med(s + "p50")), Bench.f("%.0f", b.med(s + "p99")),
        Bench.f("%.0f", b.med(s + "p999")), Bench.f("%.1f", b.med(s + "cpu")),
        Bench.f("%.2f", b.med(s + "cpus")), Bench.f("%.2f", b.med(s + "sys/total")),
        Bench.f("%.2f", b.med(s + "sys/recv")), Bench.f("%.2f", b.med(s + "sys/send")),
        Bench.f("%.2f", b.med(s + "sys/wait")), Bench.f("%.2f", b.med(s + "sys/ctl")),
        Bench.f("%.2f", b.med(s + "sys/futex")), Bench.f("%.2f", b.med(s + "min_median")),
        Bench.f("%.2f", b.med(s + "min_fair")), Bench.f("%.0f", b.med(s + "served")), c,
        Bench.f("%.0f", b.med(s + "errors")), Bench.f("%.0f", b.med(s + "threads")),
        Bench.f("%.0f", b.med(s + "rss")), Bench.f("%.2f", b.med(s + "loadcpus")),
        Bench.f("%.0f%%", 100 * b.med(s + "busiest")));
  }

  void reportVirtual() {
    b.line("");
    b.line("Blocked receives on one carrier (%s, %s): %d connections to the epoll floor, a "
        + "virtual thread blocked in a receive on each, then one more virtual thread's %d round "
        + "trips of 64 B, given up after %d ms", Path.of(vt.java()).getParent().getParent()
            .getFileName(), ONE_CARRIER, blockClients, blockTrips, blockLimitMs);
    b.line("| client | receives begun | round trips done | time ms |");
    b.line("|---|---|---|---|");
    List<String> names = new ArrayList<>(List.of("zelk"));
    if (baseVt != null) names.add(baseVt.tag("zelk"));
    names.add("java");
    for (String n : names) {
      String k = "block/" + n + "/";
      double trips = b.med(k + "trips");
      b.line("| %s | %s of %d | %s of %d | %s |", n.startsWith("java") ? "java.net.Socket" : n,
          Bench.f("%.0f", b.med(k + "entered")), blockClients, Bench.f("%.0f", trips), blockTrips,
          Double.isNaN(trips) ? "-" : trips < blockTrips ? "did not finish" : Bench.f("%.0f",
              b.med(k + "ms")));
    }
    b.line("");
    b.line("A thread per connection on virtual threads, C = %d, %d B echo (%d ms warm, %d ms "
        + "measured, %d ms of system calls): api-vt: ZelkServer.accept() on a platform thread, "
        + "a virtual thread per "
        + "connection, receive(byte[]) and send(array, 0, n); java-vt: java.net.ServerSocket the "
        + "same way; carriers: the most carrier threads at once; server JVM flags `%s %s` (the "
        + "last -Xmx wins)", vtConns, VT_SIZE, vtWarm, vtMeasure, syscallMs, Bench.SERVER_HEAP,
        VT_FLAGS);
    b.line("| server | msg/s | p50 us | p99 us | served | smallest share: median / fair | errors "
        + "| carriers | threads | peak RSS MB | server CPU us/msg | syscalls/msg "
        + "| msg/s vs java-vt | p99 vs java-vt | RSS vs java-vt |");
    b.line("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    String k = key(VT_SIZE, vtConns);
    for (Contender x : vtContenders()) {
      String s = k + x.name() + "/";
      // A rate or p99 of the few connections served says nothing of the others.
      boolean allServed = b.med(s + "served") == vtConns;
      b.line("| %s | %s | %s | %s | %s of %d | %s / %s | %s | %s | %s | %s | %s | %s | %s | %s "
          + "| %s |",
          x.name(), Bench.f("%.0f", b.med(s + "rate")), Bench.f("%.0f", b.med(s + "p50")),
          Bench.f("%.0f", b.med(s + "p99")), Bench.f("%.0f", b.med(s + "served")), vtConns,
          Bench.f("%.2f", b.med(s + "min_median")), Bench.f("%.2f", b.med(s + "min_fair")),
          Bench.f("%.0f", b.med(s + "errors")), Bench.f("%.0f", b.med(s + "carriers")),
          Bench.f("%.0f", b.med(s + "threads")), Bench.f("%.0f", b.med(s + "rss")),
          Bench.f("%.1f", b.med(s + "cpu")), Bench.f("%.2f", b.med(s + "sys/total")), allServed ? Bench.x(b.med(s + "rate"),
              b.med(k + "java-vt/rate")) : "- (not all served)", allServed
              ? Bench.x(b.med(s + "p99"), b.med(k + "java-vt/p99")) : "-",
          Bench.x(b.med(s + "rss"), b.med(k + "java-vt/rss")));
    }
  }

  /** The goal lines of the open work these cells measure, for the goals table. */
  void goals() {
    for (int n : conns) {
      String k = key(64, n);
      if (!containsSize(64)) break;
      String s = k + "serve/";
      b.line("| C = %d, native load: system calls per message, serve (Netty %s, floor %s) | %s "
          + "| <= 2.2 | %s |", n, Bench.f("%.2f", b.med(k + "netty/sys/total")),
          Bench.f("%.2f", b.med(k + "floor/sys/total")), Bench.f("%.2f", b.med(s + "sys/total")),
          Bench.met(b.med(s + "sys/total"), v -> v <= 2.2));
      b.goal("C = " + n + ", native load: server CPU per message, serve vs floor",
          b.med(s + "cpu") / b.med(k + "floor/cpu"), "<= 1.15x", v -> v <= 1.15);
      b.goal("C = " + n + ", native load: server CPU per message, serve vs Netty",
          b.med(s + "cpu") / b.med(k + "netty/cpu"), "<= 0.80x", v -> v <= 0.8);
      b.goal("C = " + n + ", native load: msg/s, serve vs Netty",
          b.med(s + "rate") / b.med(k + "netty/rate"), ">= 1.50x", v -> v >= 1.5);
      b.goal("C = " + n + ", native load: p99, serve vs Netty",
          b.med(s + "p99") / b.med(k + "netty/p99"), "<= 0.50x", v -> v <= 0.5);
      b.line("| C = %d, native load: smallest share over the median, serve (Netty %s, floor %s) "
          + "| %s | >= 0.50 | %s |", n, Bench.f("%.2f", b.med(k + "netty/min_median")),
          Bench.f("%.2f", b.med(k + "floor/min_median")), Bench.f("%.2f", b.med(s + "min_median")),
          Bench.met(b.med(s + "min_median"), v -> v >= 0.5));
      b.line("| C = %d, native load at the floor: load CPUs used of %d, busiest thread (not the "
          + "limit while below 1 CPU) | %s, %s | - | - |", n, loadThreads,
          Bench.f("%.2f", b.med(k + "floor/loadcpus")), Bench.f("%.0f%%", 100 * b.med(k
              + "floor/busiest")));
    }
    if (vt == null) return;
    double trips = b.med("block/zelk/trips");
    b.line("| %d virtual threads blocked in a receive on one carrier: %d round trips of another "
        + "(java.net.Socket: %s ms) | %s | finish | %s |", blockClients, blockTrips,
        Bench.f("%.0f", b.med("block/java/ms")), Double.isNaN(trips) ? "-" : trips < blockTrips
            ? "did not finish in " + blockLimitMs + " ms (" + (long) trips + " done)"
            : Bench.f("%.0f ms", b.med("block/zelk/ms")),
        Double.isNaN(trips) ? "-" : trips < blockTrips ? "no" : "yes");
    String k = key(VT_SIZE, vtConns);
    b.line("| C = %d on virtual threads: connections served in %d ms, api-vt (java-vt %s) | %s "
        + "| all | %s |", vtConns, vtMeasure, Bench.f("%.0f", b.med(k + "java-vt/served")),
        Bench.f("%.0f", b.med(k + "api-vt/served")),
        Bench.met(b.med(k + "api-vt/served"), v -> v == vtConns));
    b.goal("C = " + vtConns + " on virtual threads: msg/s, api-vt vs java-vt (for reference)",
        b.med(k + "api-vt/rate") / b.med(k + "java-vt/rate"), "-", v -> false);
  }

  boolean containsSize(int size) {
    for (int s : sizes) {
      if (s == size) return true;
    }
    return false;
  }
}
