# JUnit entries for the native loader, and the one-jar round trip.
#
# loader-junit runs NativeLoaderTest in a JVM with real noexec and read-only
# file systems where a private mount namespace can be made
# (with-test-mounts.sh). Its cases start JVMs of their own that load from the
# jar with the Linux libraries inside (zelk.natives.jar).
set(wd ${CMAKE_CURRENT_BINARY_DIR}/run/loader-junit)
file(MAKE_DIRECTORY ${wd})
add_test(NAME loader-junit
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-test-mounts.sh ${wd}/mounts
          ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${PROJECT_VERSION}
          ${Java_JAVA_EXECUTABLE} -Xcheck:jni
          -Dzelk.natives.jar=${ZELK_NATIVES_JAR}
          -Dzelk.plain.jar=${ZELK_JAR}
          -Dzelk.lib.dir=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
          -Dzelk.test.classes=${ZELK_TEST_CLASSES}
          -Dzelk.version=${PROJECT_VERSION}
          -jar ${ZELK_JUNIT_JAR} --disable-banner --details=tree --fail-if-no-tests
          -cp ${ZELK_JAR}:${ZELK_TEST_CLASSES} --select-class=marlovex.corvane.NativeLoaderTest
  WORKING_DIRECTORY ${wd})
set_tests_properties(loader-junit PROPERTIES
  FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method")

# A JVM with nothing but the jar: run from a directory holding only it, no
# java.library.path, the user's cache directory pointed into the test's own
# directory. The demo does a round trip and a process start; the libraries
# must have come out of the jar.
add_test(NAME loader-one-jar
  COMMAND ${CMAKE_COMMAND} -DJAVA=${Java_JAVA_EXECUTABLE} -DJAR=${ZELK_NATIVES_JAR}
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/run/loader-one-jar -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/one-jar-test.cmake)
set_tests_properties(loader-one-jar PROPERTIES
  FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method")
