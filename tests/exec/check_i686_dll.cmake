# cmake -DOBJDUMP=<i686 objdump> -DDLL=<zelkExec.dll> -P check_i686_dll.cmake
# The shipped 32-bit DLL, checked statically (this machine cannot run it):
# its export table holds exactly the decorated standard-call names the JVM
# looks up (the four calls, the three failure exports and the two log
# directory exports beside them, and the load's JNI_OnLoad), and it imports
# only DLLs that every Windows has.
cmake_minimum_required(VERSION 3.25)

set(expected_exports
  _JNI_OnLoad@8
  _Java_marlovex_corvane_zelkExec_jnErrorText@12
  _Java_marlovex_corvane_zelkExec_jnExecute@24
  _Java_marlovex_corvane_zelkExec_jnFailureLine@8
  _Java_marlovex_corvane_zelkExec_jnLastFailure@8
  _Java_marlovex_corvane_zelkExec_jnLogDir@8
  _Java_marlovex_corvane_zelkExec_jnLogDirError@8
  _Java_marlovex_corvane_zelkExec_jnSystem@16
  _Java_marlovex_corvane_zelkExec_jnTerm@16
  _Java_marlovex_corvane_zelkExec_jnWait@20)
set(system_dlls kernel32.dll msvcrt.dll advapi32.dll user32.dll ntdll.dll ws2_32.dll winmm.dll
  shell32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(exports)
set(imports)
set(in_names OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names OFF)
  endif()
  if(line MATCHES "DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  endif()
endforeach()

list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  message(FATAL_ERROR "export table of ${DLL}:\n  ${exports}\nexpected exactly:\n  ${expected_exports}")
endif()
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "${DLL} imports ${dll}, which a plain Windows lacks")
  endif()
endforeach()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
