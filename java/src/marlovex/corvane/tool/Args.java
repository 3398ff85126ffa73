package marlovex.corvane.tool;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The parsed arguments of one subcommand: options ("--name VALUE", "--name=VALUE" or a flag
 * "--name") and the positional words. "--" ends the options; "--help" or "-h" among the options
 * asks for the command's help. A command whose words form a program's command line stops reading
 * options at its first word, so the program's own options stay its own.
 */
final class Args {
  private final Map<String, String> values = new HashMap<>();
  private final List<String> words = new ArrayList<>();

  private Args() {}

  static Args parse(
      List<String> args, Set<String> flags, Set<String> valued, boolean optionsEndAtFirstWord)
      throws UsageError, HelpRequested {
    Args a = new Args();
    boolean options = true;
    for (int i = 0; i < args.size(); i++) {
      String arg = args.get(i);
      if (!options || arg.equals("-") || !arg.startsWith("-")) {
        a.words.add(arg);
        if (optionsEndAtFirstWord) options = false;
        continue;
      }
      if (arg.equals("--")) {
        options = false;
        continue;
      }
      if (arg.equals("--help") || arg.equals("-h")) throw new HelpRequested();
      String name = arg;
      String value = null;
      int eq = arg.indexOf('=');
      if (arg.startsWith("--") && eq > 2) {
        name = arg.substring(0, eq);
        value = arg.substring(eq + 1);
      }
      if (flags.contains(name)) {
        if (value != null) throw new UsageError(name + " takes no value");
        value = "";
      } else if (valued.contains(name)) {
        if (value == null) {
          if (i + 1 >= args.size()) throw new UsageError(name + " needs a value");
          value = args.get(++i);
        }
      } else {
        throw new UsageError("unknown option " + name);
      }
      if (a.values.putIfAbsent(name, value) != null) {
        throw new UsageError(name + " given more than once");
      }
    }
    return a;
  }

  boolean has(String name) {
    return values.containsKey(name);
  }

  String get(String name) {
    return values.get(name);
  }

  String require(String name) throws UsageError {
    String v = values.get(name);
    if (v == null) throw new UsageError("missing " + name);
    return v;
  }

  /** The option as a decimal integer within lo..hi, or fallback when it is absent. */
  int intIn(String name, int fallback, int lo, int hi) throws UsageError {
    String v = values.get(name);
    if (v == null) return fallback;
    long n;
    try {
      n = Long.parseLong(v.trim());
    } catch (NumberFormatException e) {
      throw new UsageError(name + " needs a whole number, not '" + v + "'");
    }
    if (n < lo || n > hi) throw new UsageError(name + " must lie in " + lo + ".." + hi);
    return (int) n;
  }

  int requireIntIn(String name, int lo, int hi) throws UsageError {
    require(name);
    return intIn(name, 0, lo, hi);
  }

  List<String> words() {
    return words;
  }
}
