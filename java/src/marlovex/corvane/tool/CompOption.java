package marlovex.corvane.tool;

/**
 * --comp as the user gave it: the byte the frames carry, and the form comps are shown in. A comp
 * is one byte on the wire, which the libraries hand over signed (-128..127); a user who wrote a
 * number above 127 ("--comp 200") sees every comp as 0..255 ("comp 200"), anyone else as
 * -128..127. Immutable.
 *
 * @param wire the comp as the API takes it, -128..127
 * @param unsigned whether comps are shown as 0..255
 */
record CompOption(int wire, boolean unsigned) {
  /** No --comp: 0, shown signed. */
  static final CompOption DEFAULT = new CompOption(0, false);

  /** --comp C, -128..255, or the default. */
  static CompOption parse(Args a) throws UsageError {
    int v = a.intIn("--comp", 0, -128, 255);
    return new CompOption((byte) v, v > Byte.MAX_VALUE);
  }

  /** The comp as the user gave it. */
  int given() {
    return shown(wire);
  }

  /** A comp (any int whose low 8 bits are the byte) in the form the user gave. */
  int shown(int comp) {
    return unsigned ? comp & 0xFF : (byte) comp;
  }
}
