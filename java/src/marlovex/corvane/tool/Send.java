package marlovex.corvane.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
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
      "zelk send --host H --port P [--comp C] [--timeout T | --limit-ms T] [--attempts N]"
          + " [--pause-ms T] [--repeat N] [--out F] [-x | --json] (TEXT... | - | --file F"
          + " | --hex HEX)";
  static final String HELP =
      """
      Connects to a framed server with the client library, sends the message as one frame,
      waits for the answer and writes it to standard output exactly as received; a line
      with its length and comp goes to standard error. On a terminal alone, a line end
      follows an answer that does not end with one.

      options (a time is written 500ms, 2s, 1.5m or 1h; a plain number is in the unit
      named):
        --host H        server's host name or IPv4 address
        --port P        server's port, 1..65535
        --comp C        the comp byte the frames carry, -128..255 (default 0); comps are
                        shown in the form given (200 as 200, -56 as -56)
        --timeout T     time limit for the connection and for each send and receive
                        (plain: seconds; default 30s); the library takes none under 30s:
                        use --limit-ms for one
        --limit-ms T    the time limit instead, any from 1ms (plain: milliseconds; 200
                        gives up on a silent server after 0.2 s); excludes --timeout
        --attempts N    connects to try, at least 1 (default 7)
        --pause-ms T    pause after a failed connect (plain: milliseconds; default 1s);
                        none after the last one when --limit-ms, --attempts or --pause-ms
                        is given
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
      makes it fail at once. The reserved header bytes are not reported by the library:
      the dump shows them as --.
      Exit status: 0 when every answer came; 1 when the exchange failed (the reason on one
      line, with the line the library logged for it); 2 for bad arguments.""";


  /** How the answers are written to standard output. */
  enum Format {
    RAW,
    HEXDUMP,
    JSON
  }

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
    Endpoint server = Endpoint.server(a);
    CompOption comp = CompOption.parse(a);
    ClientLimits limits = ClientLimits.parse(a);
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
      } catch (IOException | RuntimeException | OutOfMemoryError e) {
        throw new UsageError("cannot read --file " + a.get("--file") + ": " + Failure.cause(e));
      }
    } else if (a.words().equals(List.of("-"))) {
      try {
        message = System.in.readAllBytes();
      } catch (IOException | OutOfMemoryError e) {
        throw new UsageError("cannot read standard input: " + Failure.cause(e));
      }
    } else {
      message = String.join(" ", a.words()).getBytes(StandardCharsets.UTF_8);
    }
    Path outFile = a.has("--out") ? Path.of(a.get("--out")) : null;

    try (ZelkClient client = server.connect(comp.wire(), limits)) {
      byte last = '\n'; // the last byte written raw to standard output
      for (int i = 1; i <= repeat; i++) {
        if (format == Format.HEXDUMP) {
          err.print(Frames.hexdump("sent frame " + i, message, comp.shown(client.comp())));
          err.flush();
        }
        client.send(message);
        Frame answer = client.receive();
        byte[] bytes = answer.payload();
        int shown = comp.shown(answer.comp());
        String which = repeat > 1 ? "answer " + i + " of " + repeat : "answer";
        if (outFile != null) {
          write(outFile, bytes);
          err.println(
              which + ": " + bytes.length + " bytes, comp " + shown + " (written to " + outFile
                  + ")");
        }
        switch (format) {
          case HEXDUMP -> out.print(Frames.hexdump("received frame " + i, bytes, shown));
          case JSON -> out.println(Frames.json("\"frame\":" + i, bytes, shown));
          case RAW -> {
            if (outFile == null) {
              err.println(which + ": " + bytes.length + " bytes, comp " + shown);
              err.flush();
              out.write(bytes, 0, bytes.length);
              if (bytes.length > 0) last = bytes[bytes.length - 1];
            }
          }
        }
        out.flush();
      }
      // Raw answers are written exactly as received; on a terminal alone a line end follows
      // one that lacks it, so that the prompt does not start behind the answer.
      if (last != '\n' && Terminal.isOutput()) {
        out.write('\n');
        out.flush();
      }
      return 0;
    } catch (ZelkException e) {
      throw Failure.of(e);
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
      throw new Failure("cannot write --out " + file + ": " + Failure.cause(e));
    }
  }
}
