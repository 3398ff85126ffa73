import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Writes a jar whose bytes depend only on its inputs: entries sorted by name (the manifest
 * first, as jar readers expect), every entry stamped with one fixed time, no owner or permission
 * bits, one compression level. Two runs over the same inputs give the same file, whatever the
 * build directory, the clock or the time zone.
 *
 * <p>It can also carry a library's classes inside the jar under a package of its own (relocation):
 * the bundled classes move from one package prefix to another, and every class of the jar that
 * names them is rewritten to the new names (class file constant pool entries only: names,
 * descriptors, signatures and string constants). So the jar needs nothing else on the class path,
 * and its copy cannot clash with another version of the same library an application brings.
 *
 * <pre>
 * java JarMaker.java --out FILE [--time SECONDS] [--attr NAME=VALUE]...
 *                    [--tree DIR[=PREFIX]]... [--file NAME=PATH]...
 *                    [--bundle JAR] [--relocate FROM=TO]...
 * </pre>
 *
 * --time is seconds since 1970 (UTC); default SOURCE_DATE_EPOCH, else 1980-01-01. --attr lines
 * make the manifest, in the order given (no --attr: no manifest). --tree adds every file under DIR;
 * --file adds one file under NAME. --bundle adds the classes of JAR (its META-INF and
 * module-info left out); --relocate FROM=TO (slash form, e.g. org/x/=my/pkg/x/) moves the bundled
 * classes and rewrites every class that refers to them. A name given twice fails.
 */
public final class JarMaker {
  private JarMaker() {}

  public static void main(String[] args) throws IOException {
    Path out = null;
    String epoch = System.getenv("SOURCE_DATE_EPOCH");
    long time = epoch != null && !epoch.isEmpty() ? Long.parseLong(epoch)
        : LocalDateTime.of(1980, 1, 1, 0, 0).toEpochSecond(ZoneOffset.UTC);
    Map<String, String> attrs = new LinkedHashMap<>();
    Map<String, byte[]> entries = new TreeMap<>();
    List<Path> bundles = new ArrayList<>();
    Map<String, String> relocations = new LinkedHashMap<>();
    for (int i = 0; i < args.length; i++) {
      String opt = args[i];
      if (i + 1 >= args.length) fail(opt + " needs a value");
      String v = args[++i];
      switch (opt) {
        case "--out" -> out = Path.of(v);
        case "--time" -> time = Long.parseLong(v);
        case "--attr" -> attrs.put(before(v, '='), after(v, '='));
        case "--tree" -> addTree(entries, Path.of(v.contains("=") ? before(v, '=') : v),
            v.contains("=") ? after(v, '=') : "");
        case "--file" -> put(entries, before(v, '='), Files.readAllBytes(Path.of(after(v, '='))));
        case "--bundle" -> bundles.add(Path.of(v));
        case "--relocate" -> relocations.put(before(v, '='), after(v, '='));
        default -> fail("unknown option " + opt);
      }
    }
    if (out == null) fail("--out is needed");
    for (Path b : bundles) addBundle(entries, b, relocations);
    if (!relocations.isEmpty()) {
      for (Map.Entry<String, byte[]> e : entries.entrySet()) {
        if (e.getKey().endsWith(".class")) e.setValue(relocate(e.getValue(), relocations));
      }
    }
    write(out, time, attrs, entries);
  }

  private static void fail(String why) {
    System.err.println("JarMaker: " + why);
    System.exit(2);
  }

  private static String before(String s, char sep) {
    int at = s.indexOf(sep);
    if (at <= 0) fail("'" + s + "' is not NAME" + sep + "VALUE");
    return s.substring(0, at);
  }

  private static String after(String s, char sep) {
    return s.substring(s.indexOf(sep) + 1);
  }

  private static void put(Map<String, byte[]> entries, String name, byte[] bytes) {
    if (entries.put(name, bytes) != null) fail("two entries named " + name);
  }

  private static void addTree(Map<String, byte[]> entries, Path dir, String prefix)
      throws IOException {
    if (!prefix.isEmpty() && !prefix.endsWith("/")) prefix += "/";
    try (Stream<Path> files = Files.walk(dir)) {
      for (Path p : files.filter(Files::isRegularFile).sorted().toList()) {
        String rel = dir.relativize(p).toString().replace('\\', '/');
        put(entries, prefix + rel, Files.readAllBytes(p));
      }
    }
  }

  private static void addBundle(Map<String, byte[]> entries, Path jar, Map<String, String> relocations)
      throws IOException {
    try (ZipFile z = new ZipFile(jar.toFile())) {
      for (ZipEntry e : z.stream().sorted((a, b) -> a.getName().compareTo(b.getName())).toList()) {
        String name = e.getName();
        if (e.isDirectory() || name.startsWith("META-INF/") || name.endsWith("module-info.class")) {
          continue;
        }
        byte[] bytes = z.getInputStream(e).readAllBytes();
        put(entries, rename(name, relocations), bytes);
      }
    }
  }

  private static String rename(String s, Map<String, String> relocations) {
    for (Map.Entry<String, String> r : relocations.entrySet()) {
      s = s.replace(r.getKey(), r.getValue());
      s = s.replace(r.getKey().replace('/', '.'), r.getValue().replace('/', '.'));
    }
    return s;
  }

  /**
   * Rewrites the constant pool's UTF-8 entries of a class file (where every class name,
   * descriptor, signature and string constant lies); everything after the pool is copied as it is,
   * since nothing outside the pool refers to byte offsets inside it.
   */
  static byte[] relocate(byte[] cls, Map<String, String> relocations) throws IOException {
    DataInputStream in = new DataInputStream(new ByteArrayInputStream(cls));
    ByteArrayOutputStream buf = new ByteArrayOutputStream(cls.length + 256);
    DataOutputStream out = new DataOutputStream(buf);
    int magic = in.readInt();
    if (magic != 0xCAFEBABE) throw new IOException("not a class file");
    out.writeInt(magic);
    out.writeInt(in.readInt()); // minor, major
    int count = in.readUnsignedShort();
    out.writeShort(count);
    for (int i = 1; i < count; i++) {
      int tag = in.readUnsignedByte();
      out.writeByte(tag);
      switch (tag) {
        case 1 -> out.writeUTF(rename(in.readUTF(), relocations)); // Utf8 (modified UTF-8)
        case 7, 8, 16, 19, 20 -> copy(in, out, 2); // Class, String, MethodType, Module, Package
        case 15 -> copy(in, out, 3); // MethodHandle
        case 3, 4, 9, 10, 11, 12, 17, 18 -> copy(in, out, 4);
        case 5, 6 -> { // Long, Double: two slots
          copy(in, out, 8);
          i++;
        }
        default -> throw new IOException("unknown constant pool tag " + tag);
      }
    }
    in.transferTo(out);
    out.flush();
    return buf.toByteArray();
  }

  private static void copy(DataInputStream in, DataOutputStream out, int n) throws IOException {
    byte[] b = new byte[n];
    in.readFully(b);
    out.write(b);
  }

  // A manifest line: at most 72 bytes, continued on lines that start with a space.
  private static String wrap(String line) {
    if (!line.chars().allMatch(c -> c < 0x80)) fail("manifest values are ASCII: " + line);
    StringBuilder b = new StringBuilder();
    int width = 72;
    while (line.length() > width) {
      b.append(line, 0, width).append("\r\n ");
      line = line.substring(width);
      width = 71;
    }
    return b.append(line).append("\r\n").toString();
  }

  private static void write(Path out, long time, Map<String, String> attrs, Map<String, byte[]> files)
      throws IOException {
    LocalDateTime stamp = LocalDateTime.ofInstant(Instant.ofEpochSecond(time), ZoneOffset.UTC);
    // Directory entries for every parent, as the jar tool writes them; manifest first.
    TreeMap<String, byte[]> all = new TreeMap<>();
    for (Map.Entry<String, byte[]> e : files.entrySet()) {
      String n = e.getKey();
      for (int s = n.indexOf('/'); s >= 0; s = n.indexOf('/', s + 1)) all.put(n.substring(0, s + 1), null);
      all.put(n, e.getValue());
    }
    List<String> order = new ArrayList<>();
    if (!attrs.isEmpty()) {
      if (all.containsKey("META-INF/MANIFEST.MF")) fail("a manifest is both given and made");
      StringBuilder m = new StringBuilder("Manifest-Version: 1.0\r\n");
      for (Map.Entry<String, String> a : attrs.entrySet()) {
        m.append(wrap(a.getKey() + ": " + a.getValue()));
      }
      m.append("\r\n");
      all.put("META-INF/", null);
      all.put("META-INF/MANIFEST.MF", m.toString().getBytes(StandardCharsets.UTF_8));
      order.add("META-INF/");
      order.add("META-INF/MANIFEST.MF");
    }
    for (String n : all.keySet()) if (!order.contains(n)) order.add(n);
    Path tmp = out.resolveSibling(out.getFileName() + ".part");
    try (OutputStream os = Files.newOutputStream(tmp);
        ZipOutputStream zip = new ZipOutputStream(os)) {
      zip.setLevel(9);
      for (String n : order) {
        ZipEntry e = new ZipEntry(n);
        e.setTimeLocal(stamp);
        byte[] b = all.get(n);
        zip.putNextEntry(e);
        if (b != null) zip.write(b);
        zip.closeEntry();
      }
    }
    Files.move(tmp, out, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
  }
}
