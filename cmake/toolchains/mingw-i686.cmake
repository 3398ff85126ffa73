# 32-bit Windows cross build: the shipped DLLs. These machines cannot run
# 32-bit code, so this build is checked statically (export and import tables).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
