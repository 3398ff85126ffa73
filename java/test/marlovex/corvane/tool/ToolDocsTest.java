package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The tool and its reference are one source: docs/tool.md holds the tool's help, every
 * command's and the tool's own (with the exit-status table), word for word, each in a block that
 * begins with the command that prints it. A help text changed in the code fails this test until
 * the reference follows; the test writes the reference as it should be beside its run, to copy.
 */
class ToolDocsTest {
  /** The block of docs/tool.md that shows what "zelk ARGS" prints. */
  static String block(String args, String printed) {
    return "```text\n$ zelk " + args + "\n" + printed + "```\n";
  }

  static String help(String... args) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    assertEquals(0, Zelk.run(args, new PrintStream(out, true), new PrintStream(out, true)));
    return out.toString(StandardCharsets.UTF_8);
  }

  @Test
  void theReferenceHoldsEveryHelpTextWordForWord() throws Exception {
    Path doc = Path.of(System.getProperty("zelk.source.dir"), "docs", "tool.md");
    String text = Files.readString(doc, StandardCharsets.UTF_8);
    String fixed = text;
    List<String> missing = new ArrayList<>();
    List<String> shown = new ArrayList<>(List.of("--help"));
    for (Zelk.Command c : Zelk.COMMANDS) shown.add(c.name() + " --help");
    for (String args : shown) {
      String expected = block(args, help(args.split(" ")));
      if (text.contains(expected)) continue;
      missing.add(args);
      String start = "```text\n$ zelk " + args + "\n";
      int at = fixed.indexOf(start);
      if (at >= 0) {
        int end = fixed.indexOf("```\n", at + start.length()) + 4;
        fixed = fixed.substring(0, at) + expected + fixed.substring(end);
      } else {
        fixed += "\n" + expected;
      }
    }
    if (!missing.isEmpty()) {
      Path should = Path.of("tool.md").toAbsolutePath();
      Files.writeString(should, fixed, StandardCharsets.UTF_8);
      fail(
          doc + " does not show what the tool prints for: " + String.join(", ", missing)
              + "; the reference as it should be: " + should);
    }
  }
}
