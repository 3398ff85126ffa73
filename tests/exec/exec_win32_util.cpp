/*
 * Windows helpers for the launcher tests: waiting on a process handle passed as a jlong, setting
 * an environment variable, and opening a write handle that a started program can inherit and
 * closing it again.
 */
#include <windows.h>

#include <cstdint>

#include "tests/exec/exec_fixture.h"

namespace exectest {

void waitEndedKeepOpen(jlong handle) {
  // Only the low 32 bits of the jlong are kept, then sign-extended back to pointer width.
  HANDLE h =
      reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(handle)));
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
}

void setEnv(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

std::intptr_t openInheritable(const std::string& path) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure maps to -1; any other value is the raw handle.
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

void closeInheritable(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace exectest
