package marlovex.corvane;

import java.nio.charset.Charset;

/**
 * The charset in which text reaches the native libraries: the system's code page, the encoding
 * the operating system takes command lines, directories and file names in. The libraries pass
 * such text on as bytes, without conversion, so Java encodes it with this charset first.
 *
 * <p>Thread-safety: stateless; any thread.
 */
public final class NativeText {
  private NativeText() {}

  /**
   * @return the charset named by the {@code native.encoding} property (the system's code page),
   *     or the JVM's default charset when the property is missing or names no charset this JVM
   *     knows
   */
  public static Charset charset() {
    String name = System.getProperty("native.encoding");
    try {
      if (name != null) return Charset.forName(name);
    } catch (RuntimeException e) {
      // an unknown or malformed name: fall through to the default
    }
    return Charset.defaultCharset();
  }
}
