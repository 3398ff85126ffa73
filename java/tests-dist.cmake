# The distribution: the capture dissector against real loopback traffic, the Maven round trip of
# the jar, sources, javadoc and POM, and the reproducibility of the jar.

# dissector/zelk.lua decodes a captured serve/send exchange and frames sent with chosen
# segmentation exactly as they crossed the wire, text as text, answers paired with their
# requests, a frame cut off by a FIN flagged (root, tcpdump and tshark; scripts/test.sh
# installs them).
add_test(NAME dist-dissector
  COMMAND ${CMAKE_SOURCE_DIR}/dissector/capture-test.sh ${Java_JAVA_EXECUTABLE} ${ZELK_NATIVES_JAR}
          ${ZELK_TEST_CLASSES} ${CMAKE_CURRENT_BINARY_DIR}/run/dist-dissector)
set_tests_properties(dist-dissector PROPERTIES PASS_REGULAR_EXPRESSION "capture-test: OK")

# The Maven round trip: jar, sources, javadoc and POM installed into an empty local repository
# with Debian's maven offline; a consumer project depending on marlovex.corvane:zelk is built
# and run (a request and its echo on loopback).
add_test(NAME dist-maven
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/maven-round-trip.sh ${CMAKE_CURRENT_BINARY_DIR}/run/dist-maven
          ${ZELK_NATIVES_JAR} ${ZELK_SOURCES_JAR} ${ZELK_JAVADOC_JAR} ${ZELK_POM}
          ${Java_JAVA_EXECUTABLE})
set_tests_properties(dist-maven PROPERTIES PASS_REGULAR_EXPRESSION "maven-round-trip: OK"
  TIMEOUT 600)

# The distribution's parts built twice, from sources and into build directories at different
# paths (Linux libraries, jars, i686 DLLs): byte for byte the same. A few minutes of compiling.
add_test(NAME dist-reproducible
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reproducible-test.sh
          ${CMAKE_CURRENT_BINARY_DIR}/run/dist-reproducible ${CMAKE_SOURCE_DIR})
set_tests_properties(dist-reproducible PROPERTIES PASS_REGULAR_EXPRESSION "reproducible-test: OK"
  TIMEOUT 900 PROCESSORS 4)

# The tool from the jar alone in an empty directory: --version names the version, load runs
# (its histogram is inside the jar) against serve from the same jar.
add_test(NAME dist-one-jar-tool
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/one-jar-tool-test.sh ${Java_JAVA_EXECUTABLE}
          ${ZELK_NATIVES_JAR} ${CMAKE_CURRENT_BINARY_DIR}/run/dist-one-jar-tool ${PROJECT_VERSION})
set_tests_properties(dist-one-jar-tool PROPERTIES PASS_REGULAR_EXPRESSION "one-jar-tool-test: OK")

# The jar as a module: its descriptor (version, exports, what stays inside), --version on the
# class path and the module path, a consumer module kept out of the tool and the histogram, and a
# jlink image of the consumer that runs a request and its echo.
add_test(NAME dist-module
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/module-test.sh ${Java_JAVA_EXECUTABLE} ${ZELK_NATIVES_JAR}
          ${CMAKE_CURRENT_BINARY_DIR}/run/dist-module ${PROJECT_VERSION})
set_tests_properties(dist-module PROPERTIES PASS_REGULAR_EXPRESSION "module-test: OK")

# Every jar carries LICENSE and NOTICE; the POM names the licence, developers and repository.
add_test(NAME dist-licence
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/licence-test.sh ${Java_JAVA_EXECUTABLE} ${CMAKE_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/run/dist-licence ${ZELK_POM} ${ZELK_NATIVES_JAR}
          ${ZELK_SOURCES_JAR} ${ZELK_JAVADOC_JAR} ${ZELK_JAR})
set_tests_properties(dist-licence PROPERTIES PASS_REGULAR_EXPRESSION "licence-test: OK")
