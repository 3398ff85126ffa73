package marlovex.corvane.api;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A native library's log file in the current directory, read for the lines one call added: mark
 * before the call, read what follows the mark after it. Lines that other threads' calls add at the
 * same time may be among them; the wrappers pick theirs by text.
 *
 * <p>Thread-safety: immutable; any thread.
 */
final class ErrorLog {
  static final ErrorLog SERVER = new ErrorLog("svrError.log");
  static final ErrorLog CLIENT = new ErrorLog("cliError.log");
  static final ErrorLog PROCESS = new ErrorLog("runhost.log");

  // A call adds a line or two; a reader never takes more than this from one mark.
  private static final int MAX_READ = 64 * 1024;

  private final String name;

  private ErrorLog(String name) {
    this.name = name;
  }

  // The libraries open "./<name>": the process's current directory, which is user.dir.
  private Path file() {
    return Path.of(System.getProperty("user.dir"), name);
  }

  /** The log's current end. */
  long mark() {
    try {
      return Files.size(file());
    } catch (IOException e) {
      return 0;
    }
  }

  /** The whole lines written after {@code mark}; from the start when the file was replaced. */
  List<String> since(long mark) {
    List<String> lines = new ArrayList<>();
    try (InputStream in = Files.newInputStream(file())) {
      long size = Files.size(file());
      if (size < mark) mark = 0;
      in.skipNBytes(Math.max(mark, size - MAX_READ));
      String text = new String(in.readNBytes(MAX_READ), StandardCharsets.ISO_8859_1);
      for (String l : text.split("\r?\n")) {
        if (!l.isBlank()) lines.add(l.strip());
      }
    } catch (IOException e) {
      // no log: no lines
    }
    return lines;
  }

  /** The last of {@code lines} that contains {@code text}, or null. */
  static String find(List<String> lines, String text) {
    for (int i = lines.size() - 1; i >= 0; i--) {
      if (lines.get(i).contains(text)) return lines.get(i);
    }
    return null;
  }

  /** The last line, or null. */
  static String last(List<String> lines) {
    return lines.isEmpty() ? null : lines.get(lines.size() - 1);
  }
}
