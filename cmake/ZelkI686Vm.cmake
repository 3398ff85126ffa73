# The i686 build's suites run under 32-bit Wine in the test machine of
# scripts/i686-vm.sh, all in one boot. ctest sees:
#   i686-vm      the fixture: boots the machine once and runs every job;
#   <each entry> prints the output its program left and ends with its status
#                (cmake/i686-vm-result.sh), so each suite passes or fails on
#                its own.

set(ZELK_I686_VM_DIR ${CMAKE_BINARY_DIR}/i686-vm)
set(ZELK_I686_VM_OUT ${ZELK_I686_VM_DIR}/out)
find_program(ZELK_I686_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)

# zelk_i686_vm_command(<out var> <name> <working dir> <target> [argument...]):
# registers the job and stores in <out var> the command of its ctest entry.
function(zelk_i686_vm_command out name wd target)
  set(line "${name}\t${wd}\t$<TARGET_FILE:${target}>")
  foreach(a IN LISTS ARGN)
    string(APPEND line "\t${a}")
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY ZELK_I686_VM_JOBS "${line}\n")
  set(${out} sh ${CMAKE_SOURCE_DIR}/cmake/i686-vm-result.sh ${ZELK_I686_VM_OUT} ${name} PARENT_SCOPE)
endfunction()

# zelk_i686_vm_finish(): writes the job list and adds the fixture. After
# every directory that registers jobs.
function(zelk_i686_vm_finish)
  get_property(jobs GLOBAL PROPERTY ZELK_I686_VM_JOBS)
  file(GENERATE OUTPUT ${ZELK_I686_VM_DIR}/jobs CONTENT "${jobs}")
  add_test(NAME i686-vm
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/i686-vm.sh run ${ZELK_I686_VM_DIR}/jobs ${ZELK_I686_VM_OUT})
  # A cold machine build comes first on a fresh machine (minutes, once).
  set_tests_properties(i686-vm PROPERTIES FIXTURES_SETUP i686vm TIMEOUT 3600)
endfunction()

# zelk_i686_calls(<name> <dll target> <def file>): an interface library for
# test programs that call the DLL's JNI functions directly. The DLL exports
# only the decorated standard-call names ("_Java_..@12"); this import library
# binds the plain C symbols to exactly those names, so the loader resolves
# every call by the name a JVM looks up.
function(zelk_i686_calls name dll def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(STRINGS ${def} lines REGEX "^[ \t]*_[A-Za-z0-9_]+@[0-9]+")
  set(content "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(l IN LISTS lines)
    string(REGEX MATCH "_([A-Za-z0-9_]+@[0-9]+)" m "${l}")
    string(APPEND content "  ${CMAKE_MATCH_1} == _${CMAKE_MATCH_1}\n")
  endforeach()
  set(d ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(WRITE ${d}.def "${content}")
  add_custom_command(OUTPUT ${d}.a
    COMMAND ${ZELK_I686_DLLTOOL} -d ${d}.def -l ${d}.a
    DEPENDS ${d}.def VERBATIM)
  add_custom_target(${name}_implib DEPENDS ${d}.a)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${d}.a)
  add_dependencies(${name} ${name}_implib ${dll})
endfunction()
