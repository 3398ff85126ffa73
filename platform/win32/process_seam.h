// Test seam of the Win32 process backend: the CreateProcessA it calls, so a
// suite can see every argument the backend passes. Only tests assign it.
#pragma once

#include <windows.h>

namespace plat::win32 {

using CreateProcessAFn = BOOL(WINAPI*)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                       BOOL, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA,
                                       LPPROCESS_INFORMATION);
extern CreateProcessAFn createProcessA;

}  // namespace plat::win32
