package marlovex.corvane.tool;

/** Bad command-line arguments: the tool prints the reason and a usage line, and exits with 2. */
final class UsageError extends Exception {
  private static final long serialVersionUID = 1L;

  UsageError(String reason) {
    super(reason, null, false, false);
  }
}
