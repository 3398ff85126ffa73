package example;

/** Reaches into the tool, which the module keeps inside: must not compile. */
final class Tool {
  Object tool = marlovex.corvane.tool.Zelk.class;
}
