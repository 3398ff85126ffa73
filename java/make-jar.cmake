# cmake -DJAVA=<java> -DCLASSES=<dir> -DMAIN=<class> -DVERSION=<v> -DOUT=<jar file>
#       -DNATIVES=<target>=<dir>[;<target>=<dir>...] [-DBUNDLE=<jar>] [-DBUNDLE_NOTICE=<file>]
#       [-DTIME=<seconds since 1970>] -P make-jar.cmake
#
# Makes a jar of the compiled classes with the native libraries inside, each
# target's under marlovex/corvane/native/<target>/ (NativeLoader.RESOURCE_ROOT),
# e.g. linux-x86_64=build/linux-release/lib. A target directory must hold all
# three libraries (lib<name>.so or <name>.dll); anything missing fails.
#
# The manifest names the main class and the version (Implementation-Title and
# -Version: what "zelk --version" prints on the class path); the classes hold
# the module descriptor (module-info.class, with the version), and the
# project's LICENSE and NOTICE go to META-INF. BUNDLE is the
# latency histogram's jar (zelk load): its classes go inside, relocated to
# marlovex/corvane/internal/hdrhistogram/, with its copyright notice
# (BUNDLE_NOTICE) as META-INF/hdrhistogram/copyright. The jar is written by
# JarMaker.java: sorted entries, every one stamped with TIME (default
# SOURCE_DATE_EPOCH, else 1980-01-01), so the same inputs give the same bytes.
foreach(v JAVA CLASSES MAIN VERSION OUT NATIVES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make-jar.cmake: -D${v}=... missing")
  endif()
endforeach()
set(libraries zelkSvr zelkCli zelkExec)

get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
get_filename_component(top "${here}" DIRECTORY)
set(args --out "${OUT}"
  --attr "Main-Class=${MAIN}"
  --attr "Implementation-Title=zelk"
  --attr "Implementation-Version=${VERSION}"
  --tree "${CLASSES}"
  --file "META-INF/LICENSE=${top}/LICENSE"
  --file "META-INF/NOTICE=${top}/NOTICE")
if(TIME)
  list(APPEND args --time "${TIME}")
endif()
foreach(pair ${NATIVES})
  string(REGEX MATCH "^([^=]+)=(.*)$" ok "${pair}")
  if(NOT ok)
    message(FATAL_ERROR "make-jar.cmake: NATIVES entry '${pair}' is not <target>=<dir>")
  endif()
  set(target "${CMAKE_MATCH_1}")
  set(dir "${CMAKE_MATCH_2}")
  foreach(lib ${libraries})
    if(target MATCHES "^windows-")
      set(name "${lib}.dll")
    else()
      set(name "lib${lib}.so")
    endif()
    if(NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "make-jar.cmake: ${dir}/${name} missing for ${target}")
    endif()
    list(APPEND args --file "marlovex/corvane/native/${target}/${name}=${dir}/${name}")
  endforeach()
endforeach()
if(BUNDLE)
  list(APPEND args --bundle "${BUNDLE}"
    --relocate "org/HdrHistogram/=marlovex/corvane/internal/hdrhistogram/")
  if(BUNDLE_NOTICE AND EXISTS "${BUNDLE_NOTICE}")
    list(APPEND args --file "META-INF/hdrhistogram/copyright=${BUNDLE_NOTICE}")
  endif()
endif()

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(COMMAND "${JAVA}" "${here}/JarMaker.java" ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-jar.cmake: JarMaker failed (${rc})")
endif()
