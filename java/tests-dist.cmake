# The distribution: the capture dissector against real loopback traffic, the Maven round trip of
# the jar, sources, javadoc and POM, and the reproducibility of the jar.

# dissector/zelk.lua decodes a captured serve/send exchange and frames sent with chosen
# segmentation exactly as they crossed the wire (root, tcpdump and tshark; scripts/test.sh
# installs them).
add_test(NAME dist-dissector
  COMMAND ${CMAKE_SOURCE_DIR}/dissector/capture-test.sh ${Java_JAVA_EXECUTABLE} ${ZELK_NATIVES_JAR}
          ${ZELK_TEST_CLASSES} ${CMAKE_CURRENT_BINARY_DIR}/run/dist-dissector)
set_tests_properties(dist-dissector PROPERTIES PASS_REGULAR_EXPRESSION "capture-test: OK")
