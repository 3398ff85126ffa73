package marlovex.corvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The launcher's exports in a real JVM on Linux. A probe script writes its working directory and
 * arguments to probe.out, which shows what the program was given. The test tagged "first-log-line"
 * runs in a JVM of its own: it needs the library's first log line.
 */
class ExecTest {
  private static final Path LOG = Path.of("runhost.log");
  private static final Duration LIMIT = Duration.ofSeconds(30);
  private static final String START_FAILED = "(err)zelkExec:exExecute() CreateProcess() failed:";
  private static Path probe;

  @BeforeAll
  static void writeProbe() throws IOException {
    Path dir = freshDir("probe-bin");
    probe = dir.resolve("probe");
    Files.writeString(
        probe,
        "#!/bin/sh\n"
            + "{ printf 'cwd=%s\\n' \"$(pwd)\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; }"
            + " > probe.out.tmp && mv probe.out.tmp probe.out\n");
    Files.setPosixFilePermissions(probe, PosixFilePermissions.fromString("rwxr-xr-x"));
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.ISO_8859_1);
  }

  static Path freshDir(String name) throws IOException {
    Path dir = Path.of(name).toAbsolutePath();
    if (Files.exists(dir)) {
      try (Stream<Path> walk = Files.walk(dir)) {
        for (Path p : walk.sorted(Comparator.reverseOrder()).toList()) {
          Files.delete(p);
        }
      }
    }
    Files.createDirectories(dir);
    return dir;
  }

  static int system(String command) {
    byte[] b = bytes(command);
    return zelkExec.jnSystem(b, b.length);
  }

  static long execute(String command, Path dir) {
    byte[] c = bytes(command);
    byte[] d = bytes(dir.toString());
    return zelkExec.jnExecute(c, c.length, d, d.length);
  }

  static String padded(String s, int length) {
    return s + " ".repeat(length - s.length());
  }

  static List<String> probeArgs(Path dir) throws IOException {
    List<String> args = new ArrayList<>();
    for (String line : Files.readAllLines(dir.resolve("probe.out"), StandardCharsets.ISO_8859_1)) {
      if (line.startsWith("arg=")) {
        args.add(line.substring(4));
      }
    }
    return args;
  }

  /** Gone from the process table: ended and reaped. */
  static boolean reaped(long pid) {
    return !Files.exists(Path.of("/proc/" + pid));
  }

  /** Ended, not yet reaped. */
  static void awaitZombie(long pid) throws Exception {
    Path stat = Path.of("/proc/" + pid + "/stat");
    long end = System.nanoTime() + LIMIT.toNanos();
    while (System.nanoTime() < end) {
      String s = Files.readString(stat);
      if (s.charAt(s.lastIndexOf(')') + 2) == 'Z') {
        return;
      }
      Thread.sleep(5);
    }
    throw new AssertionError("process " + pid + " did not end");
  }

  // ------------------------------------------------------------ lengths, arrays --

  @Test
  void lengthsOutside1To511AreRefused() throws IOException {
    byte[] wouldRun = bytes(padded("echo x > ran.txt", 512));
    for (int length : new int[] {0, 512, -1}) {
      assertEquals(-1, zelkExec.jnSystem(wouldRun, length), "length " + length);
    }
    assertFalse(Files.exists(Path.of("ran.txt")));
    byte[] exit5 = bytes(padded("exit 5", 511));
    assertEquals(5, zelkExec.jnSystem(exit5, 511));

    Path dir = freshDir("lengths");
    byte[] cmd = bytes(padded(probe.toString(), 512));
    byte[] d = bytes(padded(dir.toString(), 512));
    int[][] cases = { // command length, directory length, result
      {0, 10, -1}, {512, 10, -1}, {0, 0, -1}, {512, 512, -1}, {10, 0, -2}, {10, 512, -2},
      {511, -1, -2}
    };
    Files.deleteIfExists(LOG);
    for (int[] c : cases) {
      assertEquals(c[2], zelkExec.jnExecute(cmd, c[0], d, c[1]), Arrays.toString(c));
    }
    assertFalse(Files.exists(dir.resolve("probe.out")));
    assertFalse(Files.exists(LOG), "refused lengths are not logged");

    byte[] dirOnly = bytes(dir.toString());
    long h = zelkExec.jnExecute(cmd, 511, dirOnly, dirOnly.length);
    assertTrue(h > 0);
    assertEquals(0, zelkExec.jnWait(h, -1));
    assertTrue(Files.exists(dir.resolve("probe.out")), "511 bytes are accepted");
  }

  @Test
  void nullAndShortArrays() throws IOException {
    byte[] d = bytes(freshDir("arrays").toString());
    byte[] c = bytes(probe.toString());
    assertEquals(-1, zelkExec.jnSystem(null, 5));
    assertEquals(-1, zelkExec.jnExecute(null, 5, d, d.length));
    assertEquals(-2, zelkExec.jnExecute(c, c.length, null, 5));
    assertThrows(
        ArrayIndexOutOfBoundsException.class, () -> zelkExec.jnSystem(bytes("exit 0"), 7));
    assertThrows(
        ArrayIndexOutOfBoundsException.class,
        () -> zelkExec.jnExecute(c, c.length + 1, d, d.length));
    assertThrows(
        ArrayIndexOutOfBoundsException.class,
        () -> zelkExec.jnExecute(c, c.length, d, d.length + 1));
  }

  // ---------------------------------------------------------------- running --

  @Test
  void systemReturnsTheExitStatus() {
    assertEquals(3, system("exit 3"));
    assertEquals(0, system("true"));
    assertEquals(128 + 15, system("kill -TERM $$"), "killed by a signal: 128 + its number");
  }

  @Test
  void theProgramRunsInTheDirectoryWithItsArgumentsSplitLikeWindows() throws Exception {
    String[][] cases = { // arguments as written, then as the program sees them
      {"one two", "one", "two"},
      {"\"two words\" x", "two words", "x"},
      {"a\\\"b", "a\"b"},
      {"\"a\\\\\" b", "a\\", "b"},
      {"a\\\\b", "a\\\\b"},
      {"\"a\"\"b\"", "a\"b"},
      {"\"\" x", "", "x"},
      {"x\ty  ", "x", "y"},
    };
    int n = 0;
    for (String[] c : cases) {
      Path dir = freshDir("split" + n++);
      long h = execute(probe + " " + c[0], dir);
      assertTrue(h > 0, c[0]);
      assertEquals(0, zelkExec.jnWait(h, -1), c[0]);
      assertEquals(List.of(c).subList(1, c.length), probeArgs(dir), c[0]);
      assertEquals(
          "cwd=" + dir.toRealPath(), Files.readAllLines(dir.resolve("probe.out")).get(0));
    }
  }

  @Test
  void shellMetacharactersReachTheProgramLiterally() throws Exception {
    Path dir = freshDir("meta");
    long h = execute(probe + " ; touch a.txt | touch b.txt $(touch c.txt) > d.txt", dir);
    assertTrue(h > 0);
    assertEquals(0, zelkExec.jnWait(h, -1));
    assertEquals(
        List.of(";", "touch", "a.txt", "|", "touch", "b.txt", "$(touch", "c.txt)", ">", "d.txt"),
        probeArgs(dir));
    for (String f : new String[] {"a.txt", "b.txt", "c.txt", "c.txt)", "d.txt"}) {
      assertFalse(Files.exists(dir.resolve(f)), f);
      assertFalse(Files.exists(Path.of(f)), f);
    }
  }

  // ---------------------------------------------------------------- failures --

  @Test
  void aMissingProgramIsLoggedWithTheErrorCode() throws IOException {
    Files.deleteIfExists(LOG);
    assertEquals(-1, execute("zelk-no-such-program-4711 x", freshDir("missing")));
    assertEquals(START_FAILED + "2 \n", Files.readString(LOG));
  }

  @Test
  @Tag("first-log-line")
  void firstLogLineTruncatesLaterLinesAppend() throws IOException {
    Files.writeString(LOG, "from an earlier run\n");
    Path dir = freshDir("log");
    assertEquals(-1, execute("zelk-no-such-program-4711", dir));
    assertEquals(START_FAILED + "2 \n", Files.readString(LOG));
    assertEquals(-1, execute("zelk-no-such-program-4712", dir.resolve("no-such-dir")));
    assertEquals(START_FAILED + "2 \n" + START_FAILED + "2 \n", Files.readString(LOG));
  }

  // ------------------------------------------------------- waiting and ending --

  @Test
  void waitZeroTestsOnceAndMinusOneWaitsToTheEnd() throws Exception {
    long h = execute("sh -c \"sleep 0.3; exit 6\"", freshDir("wait"));
    assertTrue(h > 0);
    assertEquals(-9999, zelkExec.jnWait(h, 0));
    assertEquals(-9999, zelkExec.jnWait(h, 0), "the handle stays open after -9999");
    assertTimeoutPreemptively(LIMIT, () -> assertEquals(6, zelkExec.jnWait(h, -1)));
    assertTrue(reaped(h), "no zombie after the wait");
    assertEquals(127, zelkExec.jnWait(h, 0), "a closed handle names no process");
  }

  @Test
  void termEndsARunningProcessAfterItsGrace() throws Exception {
    long h = execute("sleep 30", freshDir("term"));
    assertTrue(h > 0);
    assertEquals(-9999, zelkExec.jnWait(h, 50));
    long start = System.nanoTime();
    assertEquals(555, zelkExec.jnTerm(h));
    Duration took = Duration.ofNanos(System.nanoTime() - start);
    assertTrue(took.toMillis() >= 190, "no 200 ms grace: " + took);
    assertTrue(took.toMillis() < 10_000, "waited for the program: " + took);
    assertTrue(reaped(h), "no zombie after the term");
  }

  @Test
  void termOnAnEndedProcessGivesItsExitCode() throws Exception {
    long h = execute("sh -c \"exit 4\"", freshDir("term-ended"));
    assertTrue(h > 0);
    awaitZombie(h);
    assertEquals(4, zelkExec.jnTerm(h));
    assertTrue(reaped(h));
  }

  @Test
  void handlesTheLibraryDidNotStartAreRefusedAndLeftAlone() throws Exception {
    Process foreign = new ProcessBuilder("sleep", "30").start();
    try {
      long pid = foreign.pid();
      assertEquals(127, zelkExec.jnWait(pid, 0));
      assertTimeoutPreemptively(LIMIT, () -> assertEquals(127, zelkExec.jnWait(pid, -1)));
      assertEquals(127, zelkExec.jnTerm(pid));
      assertEquals(127, zelkExec.jnTerm(ProcessHandle.current().pid()));
      assertTrue(foreign.isAlive(), "the library ended a process it did not start");
    } finally {
      foreign.destroyForcibly();
    }
    assertEquals(125, zelkExec.jnWait(-1, 0));
    assertEquals(125, zelkExec.jnTerm(-1));
    assertEquals(127, zelkExec.jnWait(-2, 0));
    assertEquals(127, zelkExec.jnTerm(-2));
  }
}
