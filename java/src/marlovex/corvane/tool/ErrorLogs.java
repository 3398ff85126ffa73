package marlovex.corvane.tool;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The log files the libraries write in the process's current directory. The tool never writes
 * them; it only says where they are and reads back the lines a step has added.
 */
final class ErrorLogs {
  static final String SERVER = "svrError.log";
  static final String CLIENT = "cliError.log";
  static final String LAUNCHER = "runhost.log";

  private ErrorLogs() {}

  static Path where(String name) {
    return Path.of(name).toAbsolutePath();
  }

  /** The file's present size: the start of the lines written from now on. */
  static long mark(String name) {
    try {
      return Files.size(Path.of(name));
    } catch (IOException e) {
      return 0;
    }
  }

  /** The lines written since the mark (all of them when the file was emptied in between). */
  static List<String> since(String name, long mark) {
    List<String> lines = new ArrayList<>();
    try (RandomAccessFile f = new RandomAccessFile(name, "r")) {
      long from = f.length() < mark ? 0 : mark;
      byte[] b = new byte[(int) Math.min(1 << 20, f.length() - from)];
      f.seek(from);
      f.readFully(b);
      for (String line : new String(b, StandardCharsets.ISO_8859_1).split("\n")) {
        line = line.strip();
        if (!line.isEmpty()) lines.add(line);
      }
    } catch (IOException e) {
      // no file yet: no lines
    }
    return lines;
  }

  static int lineCount(String name) {
    return since(name, 0).size();
  }
}
