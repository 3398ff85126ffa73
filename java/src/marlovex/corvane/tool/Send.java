package marlovex.corvane.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import marlovex.corvane.zelkTcpCli;

/**
 * zelk send: one client record of the client library: resolve, connect, send the message, wait for
 * the answer, write it out; then close and free the record whatever happened. Standard output
 * receives the answers only (raw, as a hex dump or as JSON); everything else goes to standard
 * error. Not thread-safe (one command per process).
 */
final class Send {
  static final String SUMMARY = "send a message to a framed server, print the answer";
  static final String USAGE =
      "zelk send --host H --port P [--comp C] [--timeout S] [--repeat N] [--out F]"
          + " [-x | --json] (TEXT... | - | --file F | --hex HEX)";
  static final String HELP =
      """
      Connects to a framed server with the client library, sends the message as one frame,
      waits for the answer and writes it to standard output exactly as received; a line
      with its length and comp goes to standard error.

      options:
        --host H        server's host name or IPv4 address (at most 64 bytes)
        --port P        server's port, 1..65535
        --comp C        the comp byte the frames carry, -128..255 (default 0)
        --timeout S     time limit in seconds for the connection and for each send and
                        receive (default 30); the library raises anything under 30 to 180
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

      A message of more than 65536 bytes is refused by the library (result -2) and nothing
      is sent. A connection that cannot be made fails after seven attempts one second apart
      (about 7 s). The reserved header bytes are not reported by the library: the dump
      shows them as --.
      Exit status: 0 when every answer came; 1 when the exchange failed (the reason on one
      line; the library's log, cliError.log, is in the current directory); 2 for bad
      arguments.""";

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
                "--host", "--port", "--comp", "--timeout", "--repeat", "--out", "--file", "--hex"),
            false);
    String host = a.require("--host");
    int port = a.requireIntIn("--port", 1, 65535);
    int comp = a.intIn("--comp", 0, -128, 255);
    int timeout = a.intIn("--timeout", 30, 0, Integer.MAX_VALUE / 1000);
    int repeat = a.intIn("--repeat", 1, 1, 1_000_000);
    byte[] hostBytes = host.getBytes(Bytes.nativeCharset());
    if (hostBytes.length == 0 || hostBytes.length > 64) {
      throw new UsageError("--host: a host name has 1 to 64 bytes");
    }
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

    String log = " (see " + ErrorLogs.where(ErrorLogs.CLIENT) + ")";
    int h = zelkTcpCli.jnClInit(comp);
    if (h == 0) throw new Failure("the client library could not start (jnClInit returned 0)" + log);
    try {
      if (zelkTcpCli.jnClGetAddr(h, hostBytes) != 0) {
        throw new Failure("cannot resolve host '" + host + "' (jnClGetAddr -1)" + log);
      }
      if (zelkTcpCli.jnClConnect(h, port, timeout) != 0) {
        throw new Failure(
            "cannot connect to "
                + host
                + ":"
                + port
                + " (jnClConnect -1 after seven attempts one second apart)"
                + log);
      }
      int limit = timeout < 30 ? 180 : timeout;
      for (int i = 1; i <= repeat; i++) {
        if (format == Format.HEXDUMP) {
          err.print(Frames.hexdump("sent frame " + i, message, (byte) comp));
          err.flush();
        }
        int rc = zelkTcpCli.jnClSend(h, message, message.length);
        if (rc == -2) {
          throw new Failure(
              "message of "
                  + message.length
                  + " bytes refused (jnClSend -2: the client sends at most 65536 bytes);"
                  + " nothing was sent");
        }
        if (rc != 0) throw new Failure("the message could not be sent (jnClSend " + rc + ")" + log);
        byte[] answer = zelkTcpCli.jnClRecv(h);
        if (answer == null) {
          throw new Failure(
              "no answer (jnClRecv returned null: the server closed the connection, sent a bad"
                  + " frame, or "
                  + limit
                  + " s passed)"
                  + log);
        }
        int answerComp = zelkTcpCli.jnClGetComp(h);
        String which = repeat > 1 ? "answer " + i + " of " + repeat : "answer";
        if (outFile != null) {
          write(outFile, answer);
          err.println(
              which
                  + ": "
                  + answer.length
                  + " bytes, comp "
                  + answerComp
                  + " (written to "
                  + outFile
                  + ")");
        }
        switch (format) {
          case HEXDUMP -> out.print(Frames.hexdump("received frame " + i, answer, answerComp));
          case JSON -> out.println(Frames.json("\"frame\":" + i, answer, answerComp));
          case RAW -> {
            if (outFile == null) {
              err.println(which + ": " + answer.length + " bytes, comp " + answerComp);
              err.flush();
              out.write(answer, 0, answer.length);
            }
          }
        }
        out.flush();
      }
      return 0;
    } finally {
      zelkTcpCli.jnClClose(h);
      zelkTcpCli.jnClTerm(h);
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
