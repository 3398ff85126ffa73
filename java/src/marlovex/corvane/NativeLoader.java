package marlovex.corvane;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Finds and loads zelk's native libraries ({@code zelkSvr}, {@code zelkCli}, {@code zelkExec}).
 * The classes {@link zelkTcpSvr}, {@link zelkTcpCli} and {@link zelkExec} call {@link #load} from
 * their static initializers; applications need not call it themselves.
 *
 * <p>Three places are tried, in this order, and the first library that loads is kept:
 *
 * <ol>
 *   <li>{@code System.loadLibrary(name)}: the JVM's own search of {@code java.library.path}, so an
 *       application that sets it sees the behaviour it always had;
 *   <li>the directories named by the system property {@value #LIBRARY_PATH_PROPERTY} (separated by
 *       {@link java.io.File#pathSeparator});
 *   <li>the copy inside the jar, under {@value #RESOURCE_ROOT}{@code <os>-<arch>/}, chosen by the
 *       running JVM's {@code os.name} and {@code os.arch} (a 32-bit JVM on 64-bit Windows reports
 *       {@code x86} and gets the x86 DLLs). It is unpacked into {@code
 *       <work directory>/<version>/<os>-<arch>/}: under a unique name first, then moved into place
 *       atomically, so a JVM never sees a file another one is still writing; a file already there
 *       with the same bytes is used as it is. The work directory is {@value #WORKDIR_PROPERTY} when
 *       set; otherwise the user's cache directory ({@code $XDG_CACHE_HOME/zelk}, {@code
 *       ~/.cache/zelk}, on Windows {@code %LOCALAPPDATA%\zelk}), then {@code
 *       <java.io.tmpdir>/zelk-<user>}, each used only when it lets the library load (a directory
 *       mounted {@code noexec} is passed over) and, where POSIX permissions exist, when every level
 *       below the directory it starts from (the home, the cache directory's parent, the temporary
 *       directory) is a real directory of this user's that neither its group nor others may write.
 *       Nothing is created under a home directory that does not exist. One copy per version and
 *       target: unpacked files never pile up.
 * </ol>
 *
 * <p>When nothing loads, {@link #load} throws one {@link UnsatisfiedLinkError} whose message lists
 * every place tried and why it failed. Every native library carries the marker {@value
 * #VERSION_MARKER}{@code <version>}; {@link #loaded()} reports it.
 *
 * <p>Thread-safety: every method may be called from any thread at once; loading is serialised.
 */
public final class NativeLoader {
  /** System property naming directories to search after {@code java.library.path}. */
  public static final String LIBRARY_PATH_PROPERTY = "zelk.library.path";

  /** System property naming the directory the jar's libraries are unpacked under. */
  public static final String WORKDIR_PROPERTY = "zelk.native.workdir";

  /** Where the libraries lie inside the jar: this, then {@code <os>-<arch>/<file name>}. */
  public static final String RESOURCE_ROOT = "/marlovex/corvane/native/";

  /** The text in front of the version inside every native library file. */
  public static final String VERSION_MARKER = "zelk-native-version=";

  /** The version reported for a library file that carries no marker. */
  public static final String UNKNOWN_VERSION = "unknown";

  /** Unique names of unpacking JVMs that died half way are removed after this age. */
  static final Duration STALE_TEMP_AGE = Duration.ofHours(1);

  /** The prefix of a file being unpacked; the suffix ends it. */
  static final String TEMP_PREFIX = ".unpacking-";

  static final String TEMP_SUFFIX = ".tmp";

  /**
   * One library loaded in this JVM.
   *
   * @param name the library's name as given to {@link #load}, e.g. {@code zelkSvr}
   * @param path the absolute path of the file loaded; null only when the JVM's own search found it
   *     somewhere this class cannot see
   * @param version the version in the file's marker, or {@value #UNKNOWN_VERSION}
   */
  public record Loaded(String name, Path path, String version) {}

  private static final Object LOCK = new Object();
  // Guarded by LOCK; insertion order is load order.
  private static final Map<String, Loaded> LOADED = new LinkedHashMap<>();

  private NativeLoader() {}

  /**
   * Loads the native library {@code name} unless this JVM already did through this class. Blocks
   * while another thread loads a library.
   *
   * @param name the library's name without prefix or suffix, e.g. {@code zelkSvr}
   * @throws UnsatisfiedLinkError when no place held a library that loads; the message names each
   *     place tried and why it failed
   */
  public static void load(String name) {
    synchronized (LOCK) {
      if (LOADED.containsKey(name)) return;
      List<String> tried = new ArrayList<>();
      Loaded l = fromLibraryPath(name, tried);
      if (l == null) l = fromPropertyDirs(name, tried);
      if (l == null) l = fromJar(name, tried);
      if (l == null) {
        StringBuilder m = new StringBuilder("no native library " + name + " could be loaded;");
        m.append(" tried, in order:");
        for (String t : tried) m.append("\n  - ").append(t);
        throw new UnsatisfiedLinkError(m.toString());
      }
      LOADED.put(name, l);
    }
  }

  /**
   * The libraries this class has loaded in this JVM, in load order. Does not block for long.
   *
   * @return an unmodifiable snapshot
   */
  public static List<Loaded> loaded() {
    synchronized (LOCK) {
      return List.copyOf(LOADED.values());
    }
  }

  // ---- step 1: the JVM's own search

  private static Loaded fromLibraryPath(String name, List<String> tried) {
    // The JVM's message names java.library.path itself.
    String where = "System.loadLibrary(\"" + name + "\")";
    try {
      System.loadLibrary(name);
    } catch (UnsatisfiedLinkError e) {
      tried.add(where + ": " + e.getMessage());
      return null;
    }
    Path p = findLoadedFile(System.mapLibraryName(name));
    return new Loaded(name, p, p == null ? UNKNOWN_VERSION : versionOf(p));
  }

  // The file the JVM's own search loaded: on Linux the process's mappings say it exactly;
  // elsewhere the first java.library.path entry that holds the name, as the JVM searches.
  private static Path findLoadedFile(String fileName) {
    Path maps = Path.of("/proc/self/maps");
    if (Files.isReadable(maps)) {
      try {
        for (String line : Files.readAllLines(maps, StandardCharsets.UTF_8)) {
          int slash = line.indexOf('/');
          if (slash < 0) continue;
          String file = line.substring(slash);
          if (file.endsWith("/" + fileName)) return Path.of(file);
        }
      } catch (IOException | RuntimeException ignored) {
        // fall back to the search below
      }
    }
    for (String dir : System.getProperty("java.library.path", "").split(java.io.File.pathSeparator)) {
      if (dir.isEmpty()) continue;
      Path p = Path.of(dir).resolve(fileName).toAbsolutePath();
      if (Files.isRegularFile(p)) return p;
    }
    return null;
  }

  // ---- step 2: directories named by a property

  private static Loaded fromPropertyDirs(String name, List<String> tried) {
    String dirs = System.getProperty(LIBRARY_PATH_PROPERTY);
    if (dirs == null || dirs.isEmpty()) {
      tried.add("-D" + LIBRARY_PATH_PROPERTY + ": not set");
      return null;
    }
    String fileName = System.mapLibraryName(name);
    for (String dir : dirs.split(java.io.File.pathSeparator)) {
      if (dir.isEmpty()) continue;
      Path p = Path.of(dir).resolve(fileName).toAbsolutePath();
      String where = "-D" + LIBRARY_PATH_PROPERTY + ": " + p;
      if (!Files.isRegularFile(p)) {
        tried.add(where + ": no such file");
        continue;
      }
      String why = loadFile(p);
      if (why == null) return new Loaded(name, p, versionOf(p));
      tried.add(where + ": " + why);
    }
    return null;
  }

  // ---- step 3: the jar's own copy

  private static Loaded fromJar(String name, List<String> tried) {
    String osName = System.getProperty("os.name", "");
    String osArch = System.getProperty("os.arch", "");
    String target = targetOf(osName, osArch);
    if (target == null) {
      tried.add("the jar: no libraries for os.name=" + osName + ", os.arch=" + osArch);
      return null;
    }
    String fileName = System.mapLibraryName(name);
    String resource = RESOURCE_ROOT + target + "/" + fileName;
    byte[] bytes;
    try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
      if (in == null) {
        tried.add("the jar: no resource " + resource + " (a jar without natives for " + target + ")");
        return null;
      }
      bytes = in.readAllBytes();
    } catch (IOException e) {
      tried.add("the jar: reading " + resource + " failed: " + e);
      return null;
    }
    String version = versionIn(bytes);
    for (WorkBase wb : workBases(tried)) {
      Path dir = wb.base().resolve(version).resolve(target);
      Path file;
      try {
        file = unpack(bytes, wb.root(), dir, fileName);
      } catch (IOException e) {
        tried.add("the jar's " + target + " copy in " + dir + ": cannot unpack: " + describe(e));
        continue;
      }
      String why = loadFile(file);
      if (why == null) return new Loaded(name, file, version);
      tried.add("the jar's " + target + " copy " + file + ": " + why);
    }
    return null;
  }

  /**
   * The directory name of the natives for a JVM reporting {@code osName} and {@code osArch}, or
   * null when the jar carries none for it.
   */
  static String targetOf(String osName, String osArch) {
    String os = osName.toLowerCase(Locale.ROOT);
    String arch = archOf(osArch);
    if (arch == null) return null;
    if (os.startsWith("windows")) return "windows-" + arch;
    if (os.startsWith("linux") && arch.equals("x86_64")) return "linux-x86_64";
    return null;
  }

  // The JVM's own architecture: what it runs as, not what the machine could run.
  static String archOf(String osArch) {
    switch (osArch.toLowerCase(Locale.ROOT)) {
      case "amd64":
      case "x86_64":
      case "x64":
        return "x86_64";
      case "x86":
      case "i386":
      case "i486":
      case "i586":
      case "i686":
        return "x86";
      default:
        return null;
    }
  }

  /**
   * A work directory to unpack under: {@code base}, below {@code root}. The root must exist and is
   * taken as it is (the temporary directory, the user's home); every level below it down to the
   * directory the library goes into is made when missing, private to this user, and refused when
   * it is not this user's own or others may write to it.
   */
  record WorkBase(Path root, Path base) {}

  // Work directories to try, in order; each one refused up front is listed in tried.
  private static List<WorkBase> workBases(List<String> tried) {
    String override = System.getProperty(WORKDIR_PROPERTY);
    if (override != null && !override.isEmpty()) {
      // Named by the user: the levels that exist above it are theirs to vouch for.
      Path base = Path.of(override).toAbsolutePath();
      Path root = base.getParent();
      while (root != null && !Files.exists(root, LinkOption.NOFOLLOW_LINKS)) root = root.getParent();
      return List.of(new WorkBase(root == null ? base.getRoot() : root, base));
    }
    List<WorkBase> bases = new ArrayList<>();
    boolean windows = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    String cache = windows ? System.getenv("LOCALAPPDATA") : System.getenv("XDG_CACHE_HOME");
    if (cache != null && !cache.isEmpty()) {
      Path c = Path.of(cache).toAbsolutePath();
      Path parent = c.getParent() == null ? c : c.getParent();
      if (Files.isDirectory(parent)) {
        bases.add(new WorkBase(parent, c.resolve("zelk")));
      } else {
        tried.add("the cache directory " + c + ": " + parent + " does not exist");
      }
    } else if (!windows) {
      String home = System.getProperty("user.home");
      if (home == null || home.isEmpty() || home.equals("?")) {
        tried.add("~/.cache/zelk: no home directory");
      } else if (!Files.isDirectory(Path.of(home))) {
        // Never made: a user without a home (HOME unset, /nonexistent) gets nothing created.
        tried.add("~/.cache/zelk: the home directory " + home + " does not exist");
      } else {
        Path h = Path.of(home).toAbsolutePath();
        bases.add(new WorkBase(h, h.resolve(".cache").resolve("zelk")));
      }
    }
    String tmp = System.getProperty("java.io.tmpdir");
    String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
    if (tmp != null) {
      Path t = Path.of(tmp).toAbsolutePath();
      if (Files.isDirectory(t)) {
        bases.add(new WorkBase(t, t.resolve("zelk-" + user)));
      } else {
        tried.add("the temporary directory " + t + ": does not exist");
      }
    }
    return bases;
  }

  /**
   * Makes {@code dir/fileName} hold exactly {@code bytes}: uses the file as it is when it already
   * does, otherwise writes a uniquely named file in {@code dir} and moves it over {@code fileName}
   * atomically. Also removes unique names older than {@link #STALE_TEMP_AGE} left by JVMs that
   * died while unpacking. Safe against other threads and JVMs doing the same at once.
   *
   * @param root an existing directory above {@code dir}, taken as it is; every level below it down
   *     to {@code dir} is made when missing and must be this user's and writable by nobody else
   * @return the path of the file
   * @throws IOException when the directory cannot be made or written, or a level below {@code
   *     root} does not belong to this user or others may write to it
   */
  static Path unpack(byte[] bytes, Path root, Path dir, String fileName) throws IOException {
    createPrivateDirectories(root, dir);
    Path file = dir.resolve(fileName);
    if (sameBytes(file, bytes)) return file;
    removeStaleTemps(dir);
    Path tmp = Files.createTempFile(dir, TEMP_PREFIX + fileName + ".", TEMP_SUFFIX);
    try {
      Files.write(tmp, bytes);
      try {
        Files.move(tmp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
      } catch (IOException e) {
        // Windows refuses to replace a DLL another process has loaded; if that process unpacked
        // the same bytes, its file serves.
        if (sameBytes(file, bytes)) return file;
        throw e;
      }
    } finally {
      Files.deleteIfExists(tmp);
    }
    return file;
  }

  // Makes dir and the levels between root and it; where POSIX permissions exist, the directories
  // made here are private to this user, and every level below root (made here or found) must be a
  // real directory of this user's that nobody else may write: in a shared temporary directory,
  // a level another user made or may write to could have its files swapped under us.
  private static void createPrivateDirectories(Path root, Path dir) throws IOException {
    Path r = root.toAbsolutePath().normalize();
    Path d = dir.toAbsolutePath().normalize();
    if (!d.startsWith(r) || d.equals(r)) throw new IOException(dir + " is not below " + root);
    if (!Files.exists(r)) throw new NoSuchFileException(r.toString());
    if (!Files.isDirectory(r)) throw new FileSystemException(r.toString(), null, "not a directory");
    List<Path> levels = new ArrayList<>();
    for (Path p = d; !p.equals(r); p = p.getParent()) levels.add(0, p);
    boolean posix = d.getFileSystem().supportedFileAttributeViews().contains("posix");
    for (Path p : levels) {
      if (!Files.exists(p, LinkOption.NOFOLLOW_LINKS)) {
        try {
          if (posix) {
            Files.createDirectory(p,
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
          } else {
            Files.createDirectory(p);
          }
        } catch (FileAlreadyExistsException e) {
          // another JVM made it at the same moment
        }
      }
      if (!Files.isDirectory(p, LinkOption.NOFOLLOW_LINKS)) {
        throw new FileSystemException(p.toString(), null,
            Files.isSymbolicLink(p) ? "a symbolic link, not a directory" : "not a directory");
      }
      if (posix) checkPrivate(p);
    }
  }

  // Refuses a directory that is not this user's or that its group or others may write to.
  private static void checkPrivate(Path p) throws IOException {
    PosixFileAttributes a =
        Files.readAttributes(p, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    String owner = a.owner().getName();
    String me = System.getProperty("user.name");
    if (me != null && !owner.equals(me)) {
      throw new AccessDeniedException(p.toString(), null, "owned by " + owner + ", not " + me);
    }
    Set<PosixFilePermission> perms = a.permissions();
    if (perms.contains(PosixFilePermission.GROUP_WRITE)
        || perms.contains(PosixFilePermission.OTHERS_WRITE)) {
      throw new AccessDeniedException(p.toString(), null,
          "writable by " + (perms.contains(PosixFilePermission.OTHERS_WRITE) ? "others" : "its group")
              + " (" + PosixFilePermissions.toString(perms) + ")");
    }
  }

  private static boolean sameBytes(Path file, byte[] bytes) {
    try {
      return Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) && Files.size(file) == bytes.length
          && Arrays.equals(Files.readAllBytes(file), bytes);
    } catch (IOException e) {
      return false;
    }
  }

  private static void removeStaleTemps(Path dir) {
    Instant before = Instant.now().minus(STALE_TEMP_AGE);
    try (var files = Files.newDirectoryStream(dir, TEMP_PREFIX + "*" + TEMP_SUFFIX)) {
      for (Path p : files) {
        try {
          if (Files.getLastModifiedTime(p).toInstant().isBefore(before)) Files.deleteIfExists(p);
        } catch (IOException ignored) {
          // another JVM removed it, or it is in use: left for later
        }
      }
    } catch (IOException ignored) {
      // nothing to clean, or not allowed to list
    }
  }

  // Loads the file; null when it loaded, otherwise why not.
  private static String loadFile(Path file) {
    String wrongArch = archMismatch(file);
    if (wrongArch != null) return wrongArch;
    try {
      System.load(file.toAbsolutePath().toString());
      return null;
    } catch (UnsatisfiedLinkError e) {
      String why = e.getMessage();
      String mount = noexecMountOf(file);
      if (mount != null) why = "the directory is on a file system mounted noexec (" + mount + "): " + why;
      return why;
    }
  }

  // Says why the file cannot be this JVM's library when its header names another machine.
  static String archMismatch(Path file) {
    String jvm = archOf(System.getProperty("os.arch", ""));
    String lib;
    try {
      lib = machineOf(readHead(file, 4096));
    } catch (IOException e) {
      return null;  // loading will say what is wrong
    }
    if (jvm == null || lib == null || lib.equals(jvm)) return null;
    return "wrong architecture: the file is built for " + lib + ", this JVM runs as " + jvm
        + " (os.arch=" + System.getProperty("os.arch") + ")";
  }

  private static byte[] readHead(Path file, int max) throws IOException {
    try (InputStream in = Files.newInputStream(file)) {
      return in.readNBytes(max);
    }
  }

  /**
   * The machine an ELF or PE file's header names: {@code x86}, {@code x86_64}, another name for
   * other machines, or null when the header is neither.
   */
  static String machineOf(byte[] head) {
    if (head.length >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
      boolean little = head[5] == 1;
      int m = little ? (head[18] & 0xff) | (head[19] & 0xff) << 8 : (head[19] & 0xff) | (head[18] & 0xff) << 8;
      return machineName(m == 3 ? 0x14c : m == 62 ? 0x8664 : -m);
    }
    if (head.length >= 64 && head[0] == 'M' && head[1] == 'Z') {
      int pe = le32(head, 0x3c);
      if (pe >= 0 && pe + 6 <= head.length && head[pe] == 'P' && head[pe + 1] == 'E'
          && head[pe + 2] == 0 && head[pe + 3] == 0) {
        return machineName((head[pe + 4] & 0xff) | (head[pe + 5] & 0xff) << 8);
      }
    }
    return null;
  }

  private static String machineName(int peMachine) {
    if (peMachine == 0x14c) return "x86";
    if (peMachine == 0x8664) return "x86_64";
    return "machine " + (peMachine < 0 ? "ELF " + -peMachine : String.format("0x%x", peMachine));
  }

  private static int le32(byte[] b, int at) {
    return (b[at] & 0xff) | (b[at + 1] & 0xff) << 8 | (b[at + 2] & 0xff) << 16 | (b[at + 3] & 0xff) << 24;
  }

  // The mount point of the file's file system when it is mounted noexec (Linux), else null.
  static String noexecMountOf(Path file) {
    Path info = Path.of("/proc/self/mountinfo");
    if (!Files.isReadable(info)) return null;
    try {
      String real = file.toRealPath().toString();
      String best = null;
      boolean bestNoexec = false;
      for (String line : Files.readAllLines(info, StandardCharsets.UTF_8)) {
        String[] f = line.split(" ");
        if (f.length < 6) continue;
        String mount = unescapeMount(f[4]);
        boolean under = real.equals(mount) || real.startsWith(mount.endsWith("/") ? mount : mount + "/");
        if (under && (best == null || mount.length() >= best.length())) {
          best = mount;
          bestNoexec = Arrays.asList(f[5].split(",")).contains("noexec");
        }
      }
      return bestNoexec ? best : null;
    } catch (IOException | RuntimeException e) {
      return null;
    }
  }

  private static String unescapeMount(String s) {
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '\\' && i + 3 < s.length()) {
        b.append((char) Integer.parseInt(s.substring(i + 1, i + 4), 8));
        i += 3;
      } else {
        b.append(c);
      }
    }
    return b.toString();
  }

  // The version in a library file's marker.
  static String versionOf(Path file) {
    try {
      return versionIn(Files.readAllBytes(file));
    } catch (IOException e) {
      return UNKNOWN_VERSION;
    }
  }

  /** The version in the marker inside {@code bytes}, or {@value #UNKNOWN_VERSION}. */
  static String versionIn(byte[] bytes) {
    byte[] marker = VERSION_MARKER.getBytes(StandardCharsets.US_ASCII);
    outer:
    for (int i = 0; i + marker.length < bytes.length; i++) {
      for (int j = 0; j < marker.length; j++) {
        if (bytes[i + j] != marker[j]) continue outer;
      }
      int start = i + marker.length;
      int end = start;
      while (end < bytes.length && end - start < 64 && isVersionChar(bytes[end])) end++;
      if (end > start && end < bytes.length && bytes[end] == 0) {
        return new String(bytes, start, end - start, StandardCharsets.US_ASCII);
      }
    }
    return UNKNOWN_VERSION;
  }

  private static boolean isVersionChar(byte b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '.'
        || b == '-' || b == '_' || b == '+';
  }

  private static String describe(IOException e) {
    if (e instanceof AccessDeniedException a) {
      return "access denied: " + a.getFile() + (a.getReason() == null ? "" : " (" + a.getReason() + ")");
    }
    if (e instanceof NoSuchFileException n) return "no such file or directory: " + n.getFile();
    if (e instanceof FileAlreadyExistsException f) return "not a directory: " + f.getFile();
    String m = e.getMessage();
    if (m != null && m.contains("Read-only file system")) return "read-only file system: " + m;
    if (e instanceof FileSystemException f && f.getReason() != null) {
      return f.getFile() + ": " + f.getReason();
    }
    return e.getClass().getSimpleName() + ": " + m;
  }
}
