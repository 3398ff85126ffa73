package marlovex.corvane.tool;

import java.math.BigDecimal;
import java.time.Duration;
import java.time.temporal.ChronoUnit;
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
  /**
   * The longest time any option takes: the libraries' limits are whole milliseconds in a 32-bit
   * int.
   */
  static final Duration LONGEST = Duration.ofMillis(Integer.MAX_VALUE);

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

  /**
   * The option as a duration, or fallback when it is absent: a decimal number with a unit ("500ms",
   * "2s", "1.5m", "1h") or a plain number in the option's own unit (plain), at most millisecond
   * precision, within min..max.
   */
  Duration duration(String name, ChronoUnit plain, Duration fallback, Duration min, Duration max)
      throws UsageError {
    String v = values.get(name);
    if (v == null) return fallback;
    Duration d = parseDuration(v, plain);
    if (d == null) {
      throw new UsageError(
          name + " needs a duration such as 500ms, 2s or 1.5m (a plain number is in "
              + unitName(plain) + "), not '" + v + "'");
    }
    if (d.compareTo(min) < 0 || d.compareTo(max) > 0) {
      throw new UsageError(name + " must lie in " + show(min) + ".." + show(max));
    }
    return d;
  }

  private static final String[] SUFFIXES = {"ms", "s", "m", "h"};
  private static final ChronoUnit[] UNITS = {
    ChronoUnit.MILLIS, ChronoUnit.SECONDS, ChronoUnit.MINUTES, ChronoUnit.HOURS
  };
  // Far beyond any limit an option takes, and well inside what a Duration holds.
  private static final BigDecimal MOST_MILLIS = BigDecimal.valueOf(Long.MAX_VALUE / 1_000_000);

  /**
   * text as a duration (see {@link #duration}), rounded to whole milliseconds; null when it is not
   * one (no digits, a sign, an unknown unit, more than the largest duration).
   */
  static Duration parseDuration(String text, ChronoUnit plain) {
    String t = text.trim();
    ChronoUnit unit = plain;
    for (int k = 0; k < SUFFIXES.length; k++) {
      // "ms" before "s" and "m": the longest suffix that ends the text.
      if (t.endsWith(SUFFIXES[k]) && !(k > 0 && t.endsWith("ms"))) {
        unit = UNITS[k];
        t = t.substring(0, t.length() - SUFFIXES[k].length()).trim();
        break;
      }
    }
    if (t.isEmpty() || !t.matches("[0-9]*\\.?[0-9]*") || t.equals(".")) return null;
    BigDecimal ms =
        new BigDecimal(t)
            .multiply(BigDecimal.valueOf(unit.getDuration().toMillis()))
            .setScale(0, java.math.RoundingMode.HALF_UP);
    if (ms.compareTo(MOST_MILLIS) > 0) return null;
    return Duration.ofMillis(ms.longValueExact());
  }

  /** A duration as a person writes it: "500ms", "2s", "1.5m". */
  static String show(Duration d) {
    long ms = d.toMillis();
    if (ms % 1000 != 0 || ms == 0) return ms + "ms";
    if (ms % 60_000 != 0) return BigDecimal.valueOf(ms, 3).stripTrailingZeros().toPlainString() + "s";
    if (ms % 3_600_000 != 0) return (ms / 60_000) + "m";
    return (ms / 3_600_000) + "h";
  }

  private static String unitName(ChronoUnit u) {
    return switch (u) {
      case MILLIS -> "milliseconds";
      case SECONDS -> "seconds";
      case MINUTES -> "minutes";
      default -> u.toString().toLowerCase(java.util.Locale.ROOT);
    };
  }

  List<String> words() {
    return words;
  }
}
