# cmake -DJAVA=<java> -DJAR=<jar with natives> -DWORK=<dir> -DVERSION=<v> -P one-jar-test.cmake
#
# Copies the jar alone into an empty directory and runs "java -jar <jar> demo
# --here" there: no class path but the jar, no java.library.path, the cache
# directory (XDG_CACHE_HOME) inside WORK. Passes when the demo succeeds and
# the three libraries were unpacked from the jar into the cache directory.
file(REMOVE_RECURSE "${WORK}")
set(only "${WORK}/only-the-jar")
set(cache "${WORK}/cache")
file(MAKE_DIRECTORY "${only}" "${cache}")
get_filename_component(name "${JAR}" NAME)
file(COPY "${JAR}" DESTINATION "${only}")
file(GLOB before RELATIVE "${only}" "${only}/*")
if(NOT before STREQUAL name)
  message(FATAL_ERROR "the directory holds more than the jar: ${before}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH XDG_CACHE_HOME=${cache}
          ${JAVA} -Xcheck:jni -jar ${name} demo --here
  WORKING_DIRECTORY "${only}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo from the jar alone failed (${rc})")
endif()
foreach(lib zelkSvr zelkCli zelkExec)
  set(f "${cache}/zelk/${VERSION}/linux-x86_64/lib${lib}.so")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not unpacked from the jar: ${f}")
  endif()
endforeach()
file(GLOB left "${cache}/zelk/${VERSION}/linux-x86_64/*")
list(LENGTH left n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "unpacking left more than the three libraries: ${left}")
endif()
message("OK: round trip and process start with only ${name}; libraries from the jar in ${cache}/zelk/${VERSION}/linux-x86_64")
