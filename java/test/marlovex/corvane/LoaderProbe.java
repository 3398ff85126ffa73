package marlovex.corvane;

/**
 * Loads the libraries named on the command line through {@link NativeLoader} and prints one line
 * "loaded NAME PATH VERSION" each; a load that fails prints the error's message and exits 3. The
 * loader suites start it in JVMs of their own, with the properties under test.
 */
public final class LoaderProbe {
  private LoaderProbe() {}

  /** Entry point; not thread-related. */
  public static void main(String[] args) {
    try {
      for (String name : args) NativeLoader.load(name);
    } catch (UnsatisfiedLinkError e) {
      System.out.println(e.getMessage());
      System.exit(3);
    }
    for (NativeLoader.Loaded l : NativeLoader.loaded()) {
      System.out.println("loaded " + l.name() + " " + l.path() + " " + l.version());
    }
  }
}
