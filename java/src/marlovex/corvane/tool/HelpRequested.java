package marlovex.corvane.tool;

/** --help was given: the tool prints the command's help and exits with 0. */
final class HelpRequested extends Exception {
  private static final long serialVersionUID = 1L;

  HelpRequested() {
    super(null, null, false, false);
  }
}
