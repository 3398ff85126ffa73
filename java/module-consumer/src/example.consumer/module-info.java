/** A small application that uses zelk as a module, for the test of a jlink image. */
module example.consumer {
  requires marlovex.corvane;
}
