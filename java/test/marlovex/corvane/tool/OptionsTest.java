package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The options of send, serve and load as the tool reads them, in this JVM: one way to write a
 * time for every option that takes one, a free port, a limit that is off, the comp in the form
 * given, and refusals that say why and what to give instead.
 */
class OptionsTest {
  @TempDir Path tmp;

  /** Runs the tool in this JVM; what it wrote to each stream. */
  record Ran(int status, String out, String err) {}

  static Ran zelk(String... args) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int status = Zelk.run(args, new PrintStream(out, true), new PrintStream(err, true));
    return new Ran(status, out.toString(), err.toString());
  }

  static List<String> with(String... more) {
    List<String> args = new ArrayList<>(List.of("--host", "h", "--port", "7000"));
    args.addAll(List.of(more));
    return args;
  }

  @Test
  void everyTimeTakesAUnitOrThePlainUnitItAlwaysHad() throws Exception {
    record Case(String option, String value, Duration expected) {}
    // A plain number keeps the option's old unit: seconds for --timeout, --duration,
    // --warmup, --idle and --progress, milliseconds for --limit-ms and --pause-ms.
    List<Case> client =
        List.of(
            new Case("--timeout", "45", Duration.ofSeconds(45)),
            new Case("--timeout", "1.5m", Duration.ofSeconds(90)),
            new Case("--limit-ms", "200", Duration.ofMillis(200)),
            new Case("--limit-ms", "1.5s", Duration.ofMillis(1500)),
            new Case("--pause-ms", "0", Duration.ZERO),
            new Case("--pause-ms", "2s", Duration.ofSeconds(2)));
    for (Case c : client) {
      ClientLimits l = LoadSettings.parse(with(c.option(), c.value())).limits();
      Duration got =
          switch (c.option()) {
            case "--timeout" -> l.timeout();
            case "--limit-ms" -> l.limit();
            default -> l.pause();
          };
      assertEquals(c.expected(), got, c.toString());
    }
    LoadSettings load = LoadSettings.parse(with("--duration", "1.5", "--warmup", "250ms"));
    assertEquals(Duration.ofMillis(1500).toNanos(), load.durationNs());
    assertEquals(Duration.ofMillis(250).toNanos(), load.warmupNs());
    assertEquals(
        Duration.ofMinutes(2).toNanos(), LoadSettings.parse(with("--duration", "2m")).durationNs());

    Serve.Settings serve =
        Serve.parse(List.of("--port", "7000", "--idle", "0.3", "--progress", "2m"));
    assertEquals(Duration.ofMillis(300), serve.idle());
    assertEquals(Duration.ofMinutes(2), serve.progress());
    serve = Serve.parse(List.of("--port", "7000", "--idle", "500ms"));
    assertEquals(Duration.ofMillis(500), serve.idle());
  }

  @Test
  void aLimitOfZeroIsOffAndPortZeroAsksForAFreeOne() throws Exception {
    Serve.Settings s = Serve.parse(List.of("--port", "0", "--idle", "0", "--progress", "0s"));
    assertEquals(0, s.where().port());
    assertTrue(s.idle().isZero() && s.progress().isZero(), s.toString());
    // The defaults are the same: no limit.
    assertEquals(Duration.ZERO, Serve.parse(List.of("--port", "1")).idle());
    // A client still needs a port to go to.
    assertEquals(2, zelk("send", "--host", "h", "--port", "0", "x").status());
  }

  @Test
  void refusalsSayWhyAndWhatToGiveInstead() throws Exception {
    Files.createDirectory(tmp.resolve("adir"));
    String missing = tmp.resolve("nothing-here").toString();
    String dir = tmp.resolve("adir").toString();
    record Case(String says, String... args) {}
    Case[] cases = {
      new Case("cannot read --file " + missing + ": no such file\n",
          "send", "--host", "h", "--port", "1", "--file", missing),
      new Case("cannot read --file " + dir + ": is a directory\n",
          "send", "--host", "h", "--port", "1", "--file", dir),
      new Case("cannot read --payload " + missing + ": no such file\n",
          "load", "--host", "h", "--port", "1", "--payload", missing),
      new Case("cannot write --hgrm " + dir + ": is a directory\n",
          "load", "--host", "h", "--port", "1", "--hgrm", dir),
      // The library takes no limit under 30 s: say what does.
      new Case("--timeout 5s: the library takes no time limit under 30s (it would make it"
          + " 180s); use --limit-ms 5s for a shorter one\n",
          "send", "--host", "127.0.0.1", "--port", "1", "--timeout", "5", "x"),
      new Case("--timeout 500ms: the library takes no time limit under 30s",
          "load", "--host", "127.0.0.1", "--port", "1", "--timeout", "500ms"),
      new Case("--idle needs a duration such as 500ms, 2s or 1.5m (a plain number is in"
          + " seconds), not 'soon'", "serve", "--port", "1", "--idle", "soon"),
      new Case("--limit-ms must lie in 1ms..", "send", "--host", "h", "--port", "1",
          "--limit-ms", "0", "x"),
    };
    for (Case c : cases) {
      Ran r = zelk(c.args());
      String what = String.join(" ", c.args()) + " -> " + r.err();
      assertEquals(2, r.status(), what);
      assertTrue(r.err().contains(c.says()), what);
      assertFalse(r.err().contains("NoSuchFile"), what);
    }
  }

  @Test
  void compIsShownInTheFormGiven() throws Exception {
    // --comp, the byte on the wire, the comp shown, and a peer's comp of -1 shown.
    Object[][] cases = {
      {"200", -56, 200, 255}, // given above 127: every comp shown 0..255
      {"-56", -56, -56, -1},
      {"255", -1, 255, 255},
      {"127", 127, 127, -1},
      {"-1", -1, -1, -1},
    };
    for (Object[] c : cases) {
      CompOption comp = LoadSettings.parse(with("--comp", (String) c[0])).comp();
      assertEquals(c[1], comp.wire(), (String) c[0]);
      assertEquals(c[2], comp.given(), (String) c[0]);
      assertEquals(c[3], comp.shown(-1), (String) c[0]);
    }
    assertEquals(201, LoadSettings.parse(with("--comp", "200")).comp().shown(-55));
    assertEquals(0, LoadSettings.parse(with()).comp().given());
  }

  @Test
  void helpForACommandIsItsHelp() {
    for (String command : new String[] {"serve", "send", "load", "exec", "system", "demo"}) {
      Ran help = zelk("help", command);
      Ran own = zelk(command, "--help");
      assertEquals(0, help.status(), command);
      assertEquals(own.out(), help.out(), command);
      assertTrue(help.out().startsWith("usage: zelk " + command), help.out());
    }
    assertEquals(zelk("--help").out(), zelk("help").out());
    Ran bogus = zelk("help", "bogus");
    assertEquals(2, bogus.status());
    assertTrue(bogus.err().contains("unknown command 'bogus'"), bogus.err());
  }
}
