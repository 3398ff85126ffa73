package marlovex.corvane.api;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneId;
import java.util.ArrayList;
import java.util.List;

/**
 * A native library's log file in the current directory, read for the lines one call added: mark
 * before the call, read what follows the mark after it. Lines that other threads' calls add at the
 * same time may be among them; the wrappers pick theirs by text.
 *
 * <p>The TCP libraries stamp every line with the local time to the millisecond, so their mark is
 * the clock: a call that succeeds costs no file-system call. The process library's lines carry no
 * stamp; its mark is the file's size.
 *
 * <p>Thread-safety: immutable; any thread.
 */
final class ErrorLog {
  static final ErrorLog SERVER = new ErrorLog("svrError.log", true);
  static final ErrorLog CLIENT = new ErrorLog("cliError.log", true);
  static final ErrorLog PROCESS = new ErrorLog("runhost.log", false);

  // A call adds a line or two; a reader never takes more than this from one mark.
  private static final int MAX_READ = 64 * 1024;

  // Digits of a line's time stamp: yyyyMMddHHmmssSSS, local time.
  private static final int STAMP_DIGITS = 17;

  private final String name;
  private final boolean stamped;

  private ErrorLog(String name, boolean stamped) {
    this.name = name;
    this.stamped = stamped;
  }

  // The libraries open "./<name>": the process's current directory, which is user.dir.
  private Path file() {
    return Path.of(System.getProperty("user.dir"), name);
  }

  /** Now (stamped logs, in milliseconds since the epoch) or the log's current end. */
  long mark() {
    if (stamped) return System.currentTimeMillis();
    try {
      return Files.size(file());
    } catch (IOException e) {
      return 0;
    }
  }

  /**
   * The whole lines written after {@code mark}: in a stamped log those stamped at or after it, in
   * the other those past that size (from the start when the file was replaced).
   */
  List<String> since(long mark) {
    List<String> lines = new ArrayList<>();
    try (InputStream in = Files.newInputStream(file())) {
      long size = Files.size(file());
      long from = stamped ? 0 : (size < mark ? 0 : mark);
      in.skipNBytes(Math.max(from, size - MAX_READ));
      String text = new String(in.readNBytes(MAX_READ), StandardCharsets.ISO_8859_1);
      long stamp = stamped ? stampOf(mark) : 0;
      for (String l : text.split("\r?\n")) {
        if (l.isBlank() || (stamped && stampAt(l) < stamp)) continue;
        lines.add(l.strip());
      }
    } catch (IOException e) {
      // no log: no lines
    }
    return lines;
  }

  // The stamp the libraries give a line written at millis: yyyyMMddHHmmssSSS as a number.
  private static long stampOf(long millis) {
    LocalDateTime t = LocalDateTime.ofInstant(Instant.ofEpochMilli(millis), ZoneId.systemDefault());
    long minute = t.getYear();
    minute = minute * 100 + t.getMonthValue();
    minute = minute * 100 + t.getDayOfMonth();
    minute = minute * 100 + t.getHour();
    minute = minute * 100 + t.getMinute();
    return minute * 100_000 + t.getSecond() * 1000L + t.getNano() / 1_000_000;
  }

  // A line's stamp, or -1 when it does not start with one (a line cut by the read's window).
  private static long stampAt(String line) {
    if (line.length() < STAMP_DIGITS) return -1;
    long v = 0;
    for (int i = 0; i < STAMP_DIGITS; i++) {
      char c = line.charAt(i);
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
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
