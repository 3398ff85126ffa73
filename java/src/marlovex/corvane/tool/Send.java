package marlovex.corvane.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Set;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.ZelkClient;
import marlovex.corvane.api.ZelkException;

/**
 * zelk send: one {@link ZelkClient}: connect, send the message, wait for the answer, write it out;
 * then close the client whatever happened. A failure is the API's exception, told on one line. Standard output
 * receives the answers only (raw, as a hex dump or as JSON); everything else goes to standard
 * error. Not thread-safe (one command per process).
 */
final class Send {
  static final String SUMMARY = "send a message to a framed server, print the answer";
  static final String USAGE =
      "zelk send --host H --port P [--comp C] [--timeout S | --limit-ms MS] [--attempts N]"
          + " [--pause-ms MS] [--repeat N] [--out F] [-x | --json] (TEXT... | - | --file F"
          + " | --hex HEX)";
  static final String HELP =
      """
      Connects to a framed server with the client library, sends the message as one frame,
      waits for the answer and writes it to standard output exactly as received; a line
      with its length and comp goes to standard error.

      options:
        --host H        server's host name or IPv4 address
        --port P        server's port, 1..65535
        --comp C        the comp byte the frames carry, -128..255 (default 0)
        --timeout S     time limit in seconds for the connection and for each send and
                        receive (default 30; a shorter one is refused: use --limit-ms)
        --limit-ms MS   the time limit in milliseconds instead, any from 1 up (200 gives
                        up on a silent server after 0.2 s); excludes --timeout
        --attempts N    connects to try, at least 1 (default 7)
        --pause-ms MS   pause after a failed connect, 0 up (default 1000); none after the
                        last one when --limit-ms, --attempts or --pause-ms is given
        --repeat N      send the message N times on the one connection (default 1)
        --out F         write the (last) answer's bytes to file F instead
        -x, --hexdump   show each frame as a hex dump: offsets on the wire, hex, ASCII, and
                        the header's fields (length, comp, reserved) named; the frames sent
                        on standard error, the answers on standard output
        --json          write each answer as one JSON object on a line of its own:
                        {"frame":N,"length":L,"comp":C,"text":"..."} ("base64" instead of
                        "text" when the answer is not UTF-8 text)
        --file F        send the contents of file F
        --hex HEX       send these bytes, e.g. "01 02 ff" (blanks and colons are ignored)
        -               send what standard input holds, to its end
        TEXT            send these words, joined by blanks, as UTF-8
        --help          this text

      The client refuses what the library would not take as given: a message of more than
      65536 bytes (nothing is sent), a host name of more than 64 bytes. A connection that
      cannot be made fails after seven attempts one second apart (about 7 s); --attempts 1
      makes it fail at once. The reserved
      header bytes are not reported by the library: the dump shows them as --.
      Exit status: 0 when every answer came; 1 when the exchange failed (the reason on one
      line, with the line the library logged for it); 2 for bad arguments.""";

  /** How the answers are written to standard output. */
  enum Format {
    RAW,
    HEXDUMP,
    JSON
  }

  /** The time limit given when --timeout is not. */
  static final int DEFAULT_TIMEOUT_S = 30;

  /** The attempts and the pause given when --attempts and --pause-ms are not. */
  static final int DEFAULT_ATTEMPTS = 7;

  static final int DEFAULT_PAUSE_MS = 1000;

  private Send() {}

  static int run(List<String> argv, PrintStream out, PrintStream err)
      throws UsageError, HelpRequested, Failure {
    Args a =
        Args.parse(
            argv,
            Set.of("-x", "--hexdump", "--json"),
            Set.of(
                "--host", "--port", "--comp", "--timeout", "--limit-ms", "--attempts",
                "--pause-ms", "--repeat", "--out", "--file", "--hex"),
            false);
    String host = a.require("--host");
    int port = a.requireIntIn("--port", 1, 65535);
    int comp = (byte) a.intIn("--comp", 0, -128, 255);
    Limits limits = limits(a);
    int repeat = a.intIn("--repeat", 1, 1, 1_000_000);
    Format format = format(a);
    int sources =
        (a.has("--file") ? 1 : 0) + (a.has("--hex") ? 1 : 0) + (a.words().isEmpty() ? 0 : 1);
    if (sources != 1) {
      throw new UsageError("give the message once: TEXT, -, --file F or --hex HEX");
    }
    byte[] message;
    if (a.has("--hex")) {
      message = Bytes.parseHex(a.get("--hex"));
    } else if (a.has("--file")) {
      try {
        message = Files.readAllBytes(Path.of(a.get("--file")));
      } catch (IOException | RuntimeException e) {
        throw new UsageError("cannot read --file " + a.get("--file") + ": " + e.getMessage());
      }
    } else if (a.words().equals(List.of("-"))) {
      try {
        message = System.in.readAllBytes();
      } catch (IOException e) {
        throw new UsageError("cannot read standard input: " + e.getMessage());
      }
    } else {
      message = String.join(" ", a.words()).getBytes(StandardCharsets.UTF_8);
    }
    Path outFile = a.has("--out") ? Path.of(a.get("--out")) : null;

    try (ZelkClient client = connect(host, port, comp, limits)) {
      for (int i = 1; i <= repeat; i++) {
        if (format == Format.HEXDUMP) {
          err.print(Frames.hexdump("sent frame " + i, message, client.comp()));
          err.flush();
        }
        client.send(message);
        Frame answer = client.receive();
        byte[] bytes = answer.payload();
        String which = repeat > 1 ? "answer " + i + " of " + repeat : "answer";
        if (outFile != null) {
          write(outFile, bytes);
          err.println(
              which
                  + ": "
                  + bytes.length
                  + " bytes, comp "
                  + answer.comp()
                  + " (written to "
                  + outFile
                  + ")");
        }
        switch (format) {
          case HEXDUMP -> out.print(Frames.hexdump("received frame " + i, bytes, answer.comp()));
          case JSON -> out.println(Frames.json("\"frame\":" + i, bytes, answer.comp()));
          case RAW -> {
            if (outFile == null) {
              err.println(which + ": " + bytes.length + " bytes, comp " + answer.comp());
              err.flush();
              out.write(bytes, 0, bytes.length);
            }
          }
        }
        out.flush();
      }
      return 0;
    } catch (ZelkException e) {
      throw Failure.of(e);
    }
  }

  /**
   * The client's limits from the options: the time limit in seconds (--timeout) or in
   * milliseconds (--limit-ms), the attempts and the pause. {@link #shortLimits} tells which way
   * the client connects.
   */
  record Limits(int timeoutS, int limitMs, int attempts, int pauseMs, boolean shortLimits) {
    /** The options the limits come from. */
    static final Set<String> OPTIONS = Set.of("--timeout", "--limit-ms", "--attempts", "--pause-ms");
  }

  /** The limits --timeout, --limit-ms, --attempts and --pause-ms give. */
  static Limits limits(Args a) throws UsageError {
    if (a.has("--timeout") && a.has("--limit-ms")) {
      throw new UsageError("--timeout and --limit-ms exclude each other");
    }
    int timeout = a.intIn("--timeout", DEFAULT_TIMEOUT_S, 0, Integer.MAX_VALUE);
    int limitMs = a.intIn("--limit-ms", 0, 1, Integer.MAX_VALUE);
    int attempts = a.intIn("--attempts", DEFAULT_ATTEMPTS, 1, Integer.MAX_VALUE);
    int pauseMs = a.intIn("--pause-ms", DEFAULT_PAUSE_MS, 0, Integer.MAX_VALUE);
    boolean shortLimits = a.has("--limit-ms") || a.has("--attempts") || a.has("--pause-ms");
    if (shortLimits && !a.has("--limit-ms")) {
      if (timeout > Integer.MAX_VALUE / 1000) {
        throw new UsageError("--timeout " + timeout + ": too long");
      }
      limitMs = timeout * 1000;
    }
    return new Limits(timeout, limitMs, attempts, pauseMs, shortLimits);
  }

  /**
   * A client connected to host:port whose frames carry comp, with the given limits. The API
   * refuses what the library would not take as given (a time limit in seconds it would change,
   * a host name it would not resolve): a refused argument is a usage error, a refused host a
   * failure of the exchange.
   */
  static ZelkClient connect(String host, int port, int comp, Limits limits)
      throws UsageError, ZelkException {
    if (limits.shortLimits()) {
      ZelkClient.Options options;
      try {
        options =
            ZelkClient.Options.DEFAULT
                .withTimeLimit(Duration.ofMillis(limits.limitMs()))
                .withAttempts(limits.attempts())
                .withPause(Duration.ofMillis(limits.pauseMs()));
      } catch (IllegalArgumentException e) {
        // only a --timeout of 0 gets here: the options' own ranges are checked when parsed
        throw new UsageError("--timeout " + limits.timeoutS() + ": " + e.getMessage());
      }
      return ZelkClient.connect(host, port, comp, options);
    }
    try {
      return ZelkClient.connect(host, port, comp, Duration.ofSeconds(limits.timeoutS()));
    } catch (IllegalArgumentException e) {
      // port and comp are in range here: what the API refused is the time limit
      throw new UsageError("--timeout " + limits.timeoutS() + ": " + e.getMessage());
    }
  }

  /** -x/--hexdump or --json (not both), or the raw bytes. */
  static Format format(Args a) throws UsageError {
    boolean dump = a.has("-x") || a.has("--hexdump");
    if (dump && a.has("--json")) throw new UsageError("-x and --json exclude each other");
    return dump ? Format.HEXDUMP : a.has("--json") ? Format.JSON : Format.RAW;
  }

  private static void write(Path file, byte[] b) throws Failure {
    try {
      Files.write(file, b);
    } catch (IOException | RuntimeException e) {
      throw new Failure("cannot write --out " + file + ": " + e.getMessage());
    }
  }
}
