package zelkbench;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A server's system calls over a window, counted by {@code perf stat} on the kernel's system-call
 * tracepoints (counting, not tracing: the server runs at nearly full speed). perf is attached
 * with its counters off and switched on and off through its control FIFO, so the window is the
 * driver's, not perf's start-up. Where perf cannot count tracepoints (not installed, no
 * permission) {@link #available()} says so and the figures are left out.
 */
final class SyscallCount implements AutoCloseable {
  static final String TOTAL = "raw_syscalls:sys_enter";
  /** The calls counted one by one, by group: receives, sends, readiness waits, re-arming, futex. */
  static final Map<String, List<String>> GROUPS = new LinkedHashMap<>();

  static {
    GROUPS.put("recv", List.of("recvfrom", "recvmsg", "read", "readv"));
    GROUPS.put("send", List.of("sendto", "sendmsg", "write", "writev"));
    GROUPS.put("wait", List.of("epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "ppoll"));
    GROUPS.put("ctl", List.of("epoll_ctl"));
    GROUPS.put("futex", List.of("futex", "futex_wait", "futex_wake"));
  }

  static final long ACK_LIMIT_MS = 10_000;
  static final Path TRACEPOINTS = Path.of("/sys/kernel/tracing/events/syscalls");

  private static Boolean available;

  /** Whether perf counts system calls here (asked once: a short run of perf on /bin/true). */
  static synchronized boolean available() {
    if (available == null) {
      try {
        Process p = new ProcessBuilder("perf", "stat", "-x,", "-e", TOTAL, "--", "true")
            .redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
        available = p.waitFor(ACK_LIMIT_MS, TimeUnit.MILLISECONDS) && p.exitValue() == 0
            && out.lines().anyMatch(l -> l.matches("\\d+,.*" + TOTAL + ".*"));
      } catch (IOException | InterruptedException e) {
        available = false;
      }
    }
    return available;
  }

  /** The tracepoints of {@link #GROUPS} this kernel has (perf refuses a list with one it lacks). */
  static List<String> events() {
    List<String> e = new ArrayList<>(List.of(TOTAL));
    for (List<String> calls : GROUPS.values()) {
      for (String c : calls) {
        if (Files.isDirectory(TRACEPOINTS.resolve("sys_enter_" + c))) e.add("syscalls:sys_enter_" + c);
      }
    }
    return e;
  }

  private final Process perf;
  private final Path output;
  private final RandomAccessFile control;
  private final BlockingQueue<String> acks = new LinkedBlockingQueue<>();

  /** Attaches perf to every thread of pid, counters off; dir holds its FIFOs and output. */
  SyscallCount(long pid, Path dir) throws IOException, InterruptedException {
    Files.createDirectories(dir);
    Path ctl = dir.resolve("perf-ctl");
    Path ack = dir.resolve("perf-ack");
    output = dir.resolve("perf-" + pid + ".csv");
    for (Path f : List.of(ctl, ack, output)) Files.deleteIfExists(f);
    for (Path f : List.of(ctl, ack)) {
      if (new ProcessBuilder("mkfifo", f.toString()).start().waitFor() != 0) {
        throw new IOException("mkfifo " + f + " failed");
      }
    }
    perf = new ProcessBuilder("perf", "stat", "-x,", "-e", String.join(",", events()), "-p",
        Long.toString(pid), "-D", "-1", "--control", "fifo:" + ctl + "," + ack, "-o",
        output.toString()).redirectErrorStream(true)
        .redirectOutput(dir.resolve("perf-" + pid + ".log").toFile()).start();
    // Opened for reading and writing, neither open waits for perf; a perf that failed to start
    // shows as a missing acknowledgement instead of a hang.
    control = new RandomAccessFile(ctl.toFile(), "rw");
    RandomAccessFile acknowledged = new RandomAccessFile(ack.toFile(), "rw");
    Thread reader = new Thread(() -> {
      try (acknowledged) {
        for (String l; (l = acknowledged.readLine()) != null; ) acks.add(l.trim());
      } catch (IOException e) {
        // closed
      }
    }, "perf acknowledgements");
    reader.setDaemon(true);
    reader.start();
  }

  /** When the counters went on and off (System.nanoTime, at perf's acknowledgement). */
  private long enabledAt;
  private long disabledAt;

  void enable() throws IOException, InterruptedException {
    command("enable");
    enabledAt = System.nanoTime();
  }

  void disable() throws IOException, InterruptedException {
    command("disable");
    disabledAt = System.nanoTime();
  }

  private void command(String what) throws IOException, InterruptedException {
    control.write((what + "\n").getBytes(StandardCharsets.US_ASCII));
    String a = acks.poll(ACK_LIMIT_MS, TimeUnit.MILLISECONDS);
    if (a == null || !a.startsWith("ack")) {
      throw new IOException("perf did not acknowledge " + what + (perf.isAlive() ? ""
          : " (it ended with status " + perf.exitValue() + ")"));
    }
  }

  /**
   * Ends perf and reads its counts.
   *
   * @return per group of {@link #GROUPS} and "total": system calls per second between {@link
   *     #enable()} and {@link #disable()} (perf's own times are per thread, and a thread that
   *     sleeps adds none: they cannot give a rate)
   */
  Map<String, Double> finish() throws IOException, InterruptedException {
    // perf writes its counts when interrupted (SIGINT), as after a Ctrl-C.
    new ProcessBuilder("kill", "-INT", Long.toString(perf.pid())).start().waitFor();
    if (!perf.waitFor(ACK_LIMIT_MS, TimeUnit.MILLISECONDS)) throw new IOException("perf did not end");
    Map<String, Double> rates = new LinkedHashMap<>();
    for (String l : Files.readAllLines(output)) {
      String[] f = l.split(",");
      // count,unit,event,...
      if (f.length < 3 || !f[0].matches("\\d+")) continue;
      double perSecond = Long.parseLong(f[0]) / ((disabledAt - enabledAt) / 1e9);
      String group = f[2].equals(TOTAL) ? "total" : group(f[2].replace("syscalls:sys_enter_", ""));
      if (group != null) rates.merge(group, perSecond, Double::sum);
    }
    if (!rates.containsKey("total")) throw new IOException("perf counted nothing: " + output);
    return rates;
  }

  private static String group(String call) {
    for (Map.Entry<String, List<String>> g : GROUPS.entrySet()) {
      if (g.getValue().contains(call)) return g.getKey();
    }
    return null;
  }

  @Override
  public void close() throws IOException {
    control.close();
    if (perf.isAlive()) perf.destroyForcibly();
  }
}
