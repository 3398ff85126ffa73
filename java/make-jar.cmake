# cmake -DJAR_TOOL=<jar> -DCLASSES=<dir> -DMAIN=<class> -DOUT=<jar file>
#       -DNATIVES=<target>=<dir>[;<target>=<dir>...] -P make-jar.cmake
#
# Makes a jar of the compiled classes with the native libraries inside, each
# target's under marlovex/corvane/native/<target>/ (NativeLoader.RESOURCE_ROOT),
# e.g. linux-x86_64=build/linux-release/lib. A target directory must hold all
# three libraries (lib<name>.so or <name>.dll); anything missing fails.
foreach(v JAR_TOOL CLASSES MAIN OUT NATIVES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make-jar.cmake: -D${v}=... missing")
  endif()
endforeach()
set(libraries zelkSvr zelkCli zelkExec)

get_filename_component(out_dir "${OUT}" DIRECTORY)
set(stage "${OUT}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}" "${out_dir}")
file(COPY "${CLASSES}/" DESTINATION "${stage}")
foreach(pair ${NATIVES})
  string(REGEX MATCH "^([^=]+)=(.*)$" ok "${pair}")
  if(NOT ok)
    message(FATAL_ERROR "make-jar.cmake: NATIVES entry '${pair}' is not <target>=<dir>")
  endif()
  set(target "${CMAKE_MATCH_1}")
  set(dir "${CMAKE_MATCH_2}")
  set(dest "${stage}/marlovex/corvane/native/${target}")
  file(MAKE_DIRECTORY "${dest}")
  foreach(lib ${libraries})
    if(target MATCHES "^windows-")
      set(file "${dir}/${lib}.dll")
    else()
      set(file "${dir}/lib${lib}.so")
    endif()
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "make-jar.cmake: ${file} missing for ${target}")
    endif()
    file(COPY "${file}" DESTINATION "${dest}")
  endforeach()
endforeach()
file(REMOVE "${OUT}")
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUT}" --main-class "${MAIN}" -C "${stage}" .
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-jar.cmake: jar failed (${rc})")
endif()
file(REMOVE_RECURSE "${stage}")
