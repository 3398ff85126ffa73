package marlovex.corvane;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The native loader: which target a JVM gets, how the jar's copy is unpacked, and the three places
 * tried in JVMs of their own (the properties under test are per-JVM, and a JVM loads a library
 * once).
 */
class NativeLoaderTest {
  static final String[] LIBS = {"zelkSvr", "zelkCli", "zelkExec"};
  static final String VERSION = System.getProperty("zelk.version");
  static final Path NATIVES_JAR = Path.of(System.getProperty("zelk.natives.jar"));
  static final Path PLAIN_JAR = Path.of(System.getProperty("zelk.plain.jar"));
  static final Path LIB_DIR = Path.of(System.getProperty("zelk.lib.dir"));
  static final Path TEST_CLASSES = Path.of(System.getProperty("zelk.test.classes"));
  static final String TARGET = "linux-x86_64";

  @TempDir Path tmp;

  // ---- which natives a JVM gets

  @ParameterizedTest
  @CsvSource({
    "Linux, amd64, linux-x86_64",
    "Linux, x86_64, linux-x86_64",
    "Windows 10, x86, windows-x86", // a 32-bit JVM on 64-bit Windows reports x86
    "Windows Server 2019, amd64, windows-x86_64",
    "Windows 11, i686, windows-x86",
    "Linux, x86, ''", // no 32-bit Linux libraries are shipped
    "Linux, aarch64, ''",
    "Windows 11, aarch64, ''",
    "Mac OS X, x86_64, ''",
  })
  void targetFollowsTheJvmNotTheMachine(String os, String arch, String expected) {
    assertEquals(expected.isEmpty() ? null : expected, NativeLoader.targetOf(os, arch));
  }

  @Test
  void headerNamesTheMachine() throws IOException {
    byte[] elf64 = elf(62);
    byte[] elf32 = elf(3);
    byte[] pe32 = pe(0x14c);
    byte[] pe64 = pe(0x8664);
    assertEquals("x86_64", NativeLoader.machineOf(elf64));
    assertEquals("x86", NativeLoader.machineOf(elf32));
    assertEquals("x86", NativeLoader.machineOf(pe32));
    assertEquals("x86_64", NativeLoader.machineOf(pe64));
    assertTrue(NativeLoader.machineOf(elf(183)).contains("183")); // aarch64
    assertNull(NativeLoader.machineOf("not a library".getBytes(StandardCharsets.US_ASCII)));
    assertEquals("x86_64",
        NativeLoader.machineOf(Files.readAllBytes(LIB_DIR.resolve("libzelkSvr.so"))));
  }

  @Test
  void versionMarkerIsReadFromEveryLibrary() throws IOException {
    for (String lib : LIBS) {
      assertEquals(VERSION, NativeLoader.versionOf(LIB_DIR.resolve(System.mapLibraryName(lib))));
    }
    assertEquals("unknown", NativeLoader.versionIn("no marker".getBytes(StandardCharsets.US_ASCII)));
    assertEquals("unknown", // cut off: no terminating zero
        NativeLoader.versionIn("x zelk-native-version=1.2".getBytes(StandardCharsets.US_ASCII)));
    assertEquals("1.2-rc1",
        NativeLoader.versionIn("x\0zelk-native-version=1.2-rc1\0y".getBytes(StandardCharsets.US_ASCII)));
  }

  // ---- unpacking

  @Test
  void unpackWritesOnceReusesIdenticalAndReplacesDifferent() throws IOException {
    Path dir = tmp.resolve("w/0.1/" + TARGET);
    byte[] a = "library a".getBytes(StandardCharsets.US_ASCII);
    Path f = NativeLoader.unpack(a, tmp, dir, "libx.so");
    assertArrayEquals(a, Files.readAllBytes(f));
    FileTime old = FileTime.from(Instant.parse("2020-01-01T00:00:00Z"));
    Files.setLastModifiedTime(f, old);
    assertEquals(f, NativeLoader.unpack(a, tmp, dir, "libx.so"));
    assertEquals(old, Files.getLastModifiedTime(f), "an identical file is used as it is");
    byte[] b = "library b, longer".getBytes(StandardCharsets.US_ASCII);
    NativeLoader.unpack(b, tmp, dir, "libx.so");
    assertArrayEquals(b, Files.readAllBytes(f));
    assertEquals(List.of("libx.so"), names(dir), "nothing but the library stays");
    assertEquals("rwx------",
        java.nio.file.attribute.PosixFilePermissions.toString(
            Files.getPosixFilePermissions(tmp.resolve("w"))));
  }

  @Test
  void unpackRemovesOnlyStaleUniqueNames() throws IOException {
    Path dir = Files.createDirectories(tmp.resolve("d"));
    Path stale = dir.resolve(NativeLoader.TEMP_PREFIX + "libx.so.1" + NativeLoader.TEMP_SUFFIX);
    Path young = dir.resolve(NativeLoader.TEMP_PREFIX + "libx.so.2" + NativeLoader.TEMP_SUFFIX);
    Files.write(stale, new byte[] {1});
    Files.write(young, new byte[] {2}); // another JVM writing right now
    Files.setLastModifiedTime(stale, FileTime.from(Instant.now().minusSeconds(2 * 3600)));
    NativeLoader.unpack(new byte[] {9}, tmp, dir, "libx.so");
    assertEquals(List.of(young.getFileName().toString(), "libx.so"), names(dir));
  }

  @Test
  void concurrentUnpackersLeaveOneWholeFile() throws Exception {
    Path dir = tmp.resolve("race");
    byte[] big = new byte[4 << 20];
    for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 31);
    ExecutorService pool = Executors.newFixedThreadPool(8);
    try {
      List<Future<Path>> all = new ArrayList<>();
      for (int i = 0; i < 16; i++) {
        Callable<Path> c = () -> NativeLoader.unpack(big, tmp, dir, "libbig.so");
        all.add(pool.submit(c));
      }
      for (Future<Path> f : all) assertArrayEquals(big, Files.readAllBytes(f.get()));
    } finally {
      pool.shutdownNow();
    }
    assertEquals(List.of("libbig.so"), names(dir));
  }

  @Test
  void unpackRefusesADirectoryItCannotMake() throws IOException {
    Path file = Files.writeString(tmp.resolve("a-file"), "x");
    assertThrows(IOException.class, () -> NativeLoader.unpack(new byte[] {1}, tmp, file.resolve("sub"), "l.so"));
  }

  // Every level below the trusted root must be this user's and writable by nobody else: a
  // level made by someone else, or one others may write to, lets them swap the library.
  @ParameterizedTest
  @CsvSource({
    "w, rwxrwxrwx, ''", // the base, world-writable (a shared temp directory's zelk-<user>)
    "w, rwxrwx---, ''",
    "w/0.1, rwxrwxr-x, ''",
    "w/0.1/" + TARGET + ", rwx-w----, ''",
    "w, rwx------, nobody", // made by another user, however private
    "w/0.1, rwxr-xr-x, nobody",
    "w/0.1/" + TARGET + ", rwx------, nobody",
  })
  void unpackRefusesALevelOthersCouldChange(String level, String mode, String owner)
      throws IOException {
    Path dir = tmp.resolve("w/0.1/" + TARGET);
    Files.createDirectories(dir);
    Path bad = tmp.resolve(level);
    Files.setPosixFilePermissions(bad, PosixFilePermissions.fromString(mode));
    if (!owner.isEmpty()) {
      assumeTrue("root".equals(System.getProperty("user.name")), "giving a directory away needs root");
      Files.setOwner(bad, bad.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName(owner));
    }
    IOException e = assertThrows(IOException.class,
        () -> NativeLoader.unpack(new byte[] {1}, tmp, dir, "libx.so"));
    assertTrue(e.getMessage().contains(bad.toString()), e.getMessage());
    assertTrue(e.getMessage().contains(owner.isEmpty() ? "writable by" : "owned by " + owner),
        e.getMessage());
    assertTrue(Files.notExists(dir.resolve("libx.so")), "nothing written into a refused directory");
  }

  @Test
  void unpackRefusesASymbolicLinkBelowTheRoot() throws IOException {
    Path elsewhere = Files.createDirectories(tmp.resolve("elsewhere/0.1/" + TARGET));
    Files.createSymbolicLink(tmp.resolve("w"), tmp.resolve("elsewhere"));
    IOException e = assertThrows(IOException.class,
        () -> NativeLoader.unpack(new byte[] {1}, tmp, tmp.resolve("w/0.1/" + TARGET), "libx.so"));
    assertTrue(e.getMessage().contains("symbolic link"), e.getMessage());
    assertTrue(Files.notExists(elsewhere.resolve("libx.so")));
  }

  // ---- the three places, each in a JVM of its own

  @Test
  void jarCopyLoadsWithoutLibraryPathAndTwoJvmsShareIt() throws Exception {
    Path work = tmp.resolve("work");
    List<Process> jvms = new ArrayList<>();
    for (int i = 0; i < 4; i++) {
      jvms.add(probe(NATIVES_JAR, List.of("-Dzelk.native.workdir=" + work), LIBS));
    }
    Path dir = work.resolve(VERSION).resolve(TARGET);
    for (Process p : jvms) {
      String out = finish(p, 0);
      for (String lib : LIBS) {
        assertTrue(out.contains("loaded " + lib + " " + dir.resolve(System.mapLibraryName(lib)) + " " + VERSION),
            out);
      }
    }
    assertEquals(List.of("libzelkCli.so", "libzelkExec.so", "libzelkSvr.so"), names(dir));
  }

  @Test
  void libraryPathComesFirstThenThePropertyDirectory() throws Exception {
    String first = finish(probe(NATIVES_JAR,
        List.of("-Djava.library.path=" + LIB_DIR, "-Dzelk.native.workdir=" + tmp.resolve("unused")),
        "zelkSvr"), 0);
    assertTrue(first.contains("loaded zelkSvr " + LIB_DIR.resolve("libzelkSvr.so") + " " + VERSION), first);
    String second = finish(probe(PLAIN_JAR,
        List.of("-Djava.library.path=" + tmp, "-Dzelk.library.path=" + tmp.resolve("none") + ":" + LIB_DIR),
        "zelkCli"), 0);
    assertTrue(second.contains("loaded zelkCli " + LIB_DIR.resolve("libzelkCli.so") + " " + VERSION), second);
    assertTrue(Files.notExists(tmp.resolve("unused")), "nothing unpacked when not needed");
  }

  @Test
  void failureListsEveryPlaceAndWhy() throws Exception {
    Path wrong = Files.createDirectories(tmp.resolve("wrong"));
    Files.write(wrong.resolve("libzelkSvr.so"), elf(3));
    Path notADir = Files.writeString(tmp.resolve("file"), "x");
    String out = finish(probe(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Dzelk.library.path=" + wrong,
            "-Dzelk.native.workdir=" + notADir.resolve("sub")),
        "zelkSvr"), 3);
    assertContainsAll(out, "System.loadLibrary(\"zelkSvr\"): no zelkSvr in java.library.path: " + tmp,
        "-Dzelk.library.path: " + wrong.resolve("libzelkSvr.so")
            + ": wrong architecture: the file is built for x86, this JVM runs as x86_64",
        "the jar's linux-x86_64 copy in " + notADir.resolve("sub/" + VERSION + "/" + TARGET)
            + ": cannot unpack");
    String plain = finish(probe(PLAIN_JAR, List.of("-Djava.library.path=" + tmp), "zelkExec"), 3);
    assertContainsAll(plain, "-Dzelk.library.path: not set",
        "the jar: no resource /marlovex/corvane/native/linux-x86_64/libzelkExec.so");
  }

  @Test
  void noexecWorkDirectoryIsNamedAndTheTempDirectoryServes() throws Exception {
    String noexec = System.getProperty("zelk.test.noexec");
    assumeTrue(noexec != null, "no noexec file system could be mounted here");
    Path nx = Path.of(noexec);
    String out = finish(probe(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Dzelk.native.workdir=" + nx.resolve("w")), "zelkSvr"), 3);
    assertContainsAll(out, "the directory is on a file system mounted noexec (" + nx + ")");
    // The default places: the cache directory (noexec here), then the temp directory.
    Path tmpdir = Files.createDirectories(tmp.resolve("java-tmp"));
    ProcessBuilder pb = probeBuilder(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Djava.io.tmpdir=" + tmpdir), "zelkSvr");
    pb.environment().put("XDG_CACHE_HOME", nx.resolve("cache").toString());
    String ok = finish(pb.start(), 0);
    String user = System.getProperty("user.name");
    assertTrue(ok.contains(tmpdir.resolve("zelk-" + user + "/" + VERSION + "/" + TARGET + "/libzelkSvr.so").toString()), ok);
  }

  @Test
  void aMissingHomeIsNeverCreatedAndTheTempDirectoryServes() throws Exception {
    Path home = tmp.resolve("no-such-home");
    Path tmpdir = Files.createDirectories(tmp.resolve("java-tmp"));
    ProcessBuilder pb = probeBuilder(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Duser.home=" + home, "-Djava.io.tmpdir=" + tmpdir),
        "zelkSvr");
    pb.environment().remove("XDG_CACHE_HOME");
    pb.environment().remove("HOME");
    String out = finish(pb.start(), 0);
    String user = System.getProperty("user.name");
    assertTrue(out.contains(tmpdir.resolve("zelk-" + user + "/" + VERSION + "/" + TARGET + "/libzelkSvr.so").toString()), out);
    assertTrue(Files.notExists(home), "nothing made under a home that does not exist");
  }

  @Test
  void theToolPrintsEachFailureOnce() throws Exception {
    // No home, and a temp directory whose zelk-<user> others may write: nowhere to unpack.
    Path tmpdir = Files.createDirectories(tmp.resolve("shared-tmp"));
    Path shared = Files.createDirectories(tmpdir.resolve("zelk-" + System.getProperty("user.name")));
    Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
    ProcessBuilder pb = new ProcessBuilder(
        Path.of(System.getProperty("java.home"), "bin", "java").toString(),
        "-Djava.library.path=" + tmp, "-Duser.home=" + tmp.resolve("no-such-home"),
        "-Djava.io.tmpdir=" + tmpdir, "-cp", NATIVES_JAR.toString(), "marlovex.corvane.tool.Zelk",
        "--version").redirectErrorStream(true);
    pb.environment().remove("XDG_CACHE_HOME");
    pb.environment().remove("HOME");
    String out = finish(pb.start(), 1);
    assertContainsAll(out, "zelk: no native library zelkSvr could be loaded; tried, in order:",
        "the home directory " + tmp.resolve("no-such-home") + " does not exist",
        "access denied: " + shared + " (writable by others (rwxrwxrwx))",
        "zelk: no native library zelkCli either, for the same reasons",
        "zelk: no native library zelkExec either, for the same reasons");
    assertEquals(-1, out.indexOf("zelk: zelk"), out);
    assertEquals(1, count(out, "does not exist"), out);
    assertEquals(1, count(out, "writable by others"), out);
    assertTrue(Files.notExists(tmp.resolve("no-such-home")));
  }

  static int count(String text, String part) {
    int n = 0;
    for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) n++;
    return n;
  }

  @Test
  void readOnlyWorkDirectoryServesAFileAlreadyThere() throws Exception {
    String ro = System.getProperty("zelk.test.readonly");
    assumeTrue(ro != null, "no read-only file system could be mounted here");
    Path filled = Path.of(ro, "filled");
    String out = finish(probe(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Dzelk.native.workdir=" + filled), "zelkSvr"), 0);
    assertTrue(out.contains("loaded zelkSvr " + filled.resolve(VERSION + "/" + TARGET + "/libzelkSvr.so")), out);
    Path empty = Path.of(ro, "empty");
    String refused = finish(probe(NATIVES_JAR,
        List.of("-Djava.library.path=" + tmp, "-Dzelk.native.workdir=" + empty), "zelkSvr"), 3);
    assertContainsAll(refused, "cannot unpack", "Read-only file system");
  }

  // ---- helpers

  static byte[] elf(int machine) {
    byte[] b = new byte[64];
    b[0] = 0x7f;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = (byte) (machine == 3 ? 1 : 2);
    b[5] = 1; // little-endian
    b[18] = (byte) machine;
    b[19] = (byte) (machine >> 8);
    return b;
  }

  static byte[] pe(int machine) {
    byte[] b = new byte[256];
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3c] = (byte) 0x80;
    b[0x80] = 'P';
    b[0x81] = 'E';
    b[0x84] = (byte) machine;
    b[0x85] = (byte) (machine >> 8);
    return b;
  }

  static List<String> names(Path dir) throws IOException {
    try (Stream<Path> s = Files.list(dir)) {
      return s.map(p -> p.getFileName().toString()).sorted().toList();
    }
  }

  static void assertContainsAll(String text, String... parts) {
    for (String p : parts) assertTrue(text.contains(p), "missing \"" + p + "\" in:\n" + text);
  }

  ProcessBuilder probeBuilder(Path jar, List<String> props, String... libs) {
    List<String> cmd = new ArrayList<>();
    cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    cmd.addAll(props);
    cmd.add("-cp");
    cmd.add(jar + ":" + TEST_CLASSES);
    cmd.add(LoaderProbe.class.getName());
    cmd.addAll(List.of(libs));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
    pb.environment().put("XDG_CACHE_HOME", tmp.resolve("default-cache").toString());
    return pb;
  }

  Process probe(Path jar, List<String> props, String... libs) throws IOException {
    return probeBuilder(jar, props, libs).start();
  }

  static String finish(Process p, int expectedStatus) throws Exception {
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe JVM did not end");
    assertEquals(expectedStatus, p.exitValue(), out);
    assertTrue(!out.contains("WARNING in native method"), out);
    return out;
  }
}
