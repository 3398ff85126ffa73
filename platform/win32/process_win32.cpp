// Win32 backend of the process contract (platform/process.h): the C runtime's
// system and the kernel's process calls, as the launcher has always used them.
//
// A handle is the process handle, which Windows keeps within 32 bits in 64-bit
// processes too (sign-extended back to a HANDLE). Values below 1 are refused
// without a system call: -1 is the current process, -2 the current thread and
// further negative values other pseudo-handles, none of which a start returns.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/process.h"
#include "platform/win32/process_seam.h"

namespace plat {

win32::CreateProcessAFn win32::createProcessA = &::CreateProcessA;

namespace {

constexpr int kTitleBuffer = 64;

HANDLE toHandle(ProcHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

bool refused(ProcHandle h) { return h <= 0; }

// The console title: the first word after leading blanks (spaces only; a tab
// is part of the word), at most 63 characters.
void titleOf(const char* command, char* title) {
  std::memset(title, 0, kTitleBuffer);
  const char* p = command;
  while (*p == ' ') ++p;
  for (int i = 0; i < kTitleBuffer - 1 && p[i] != '\0' && p[i] != ' '; ++i) title[i] = p[i];
}

}  // namespace

int procSystem(const char* command) {
  if (fault::hit(fault::Call::procSystem, nullptr)) return -1;
  return std::system(command);
}

ProcHandle procStart(char* commandLine, const char* directory, int* error) {
  char title[kTitleBuffer];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  titleOf(commandLine, title);
  std::memset(&si, 0, sizeof si);
  std::memset(&pi, 0, sizeof pi);
  si.cb = sizeof si;
  si.lpTitle = title;
  if (int err = 0; fault::hit(fault::Call::procStart, &err)) {
    *error = err;
    return kNoProcess;
  }
  if (!win32::createProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, directory, &si, &pi)) {
    *error = static_cast<int>(GetLastError());
    return kNoProcess;
  }
  CloseHandle(pi.hThread);
  return static_cast<ProcHandle>(reinterpret_cast<std::intptr_t>(pi.hProcess));
}

ProcWait procWait(ProcHandle h, std::uint32_t ms, int* exitCode) {
  if (refused(h) || fault::hit(fault::Call::procWait, nullptr)) return ProcWait::Failed;
  switch (WaitForSingleObject(toHandle(h), ms)) {
    case WAIT_OBJECT_0: {
      // An exit code that cannot be read is a failed wait, not a 0 that
      // would pass for the program's success.
      DWORD code = 0;
      if (fault::hit(fault::Call::osGetExitCodeProcess, nullptr) ||
          !GetExitCodeProcess(toHandle(h), &code)) {
        return ProcWait::Failed;
      }
      *exitCode = static_cast<int>(code);
      return ProcWait::Ended;
    }
    case WAIT_TIMEOUT:
      return ProcWait::TimedOut;
    default:
      return ProcWait::Failed;
  }
}

bool procKill(ProcHandle h, int exitCode, int* error) {
  if (refused(h)) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (int err = 0;
      fault::hit(fault::Call::procKill, &err) || fault::hit(fault::Call::osKill, &err)) {
    *error = err;
    return false;
  }
  if (TerminateProcess(toHandle(h), static_cast<UINT>(exitCode))) return true;
  *error = static_cast<int>(GetLastError());
  return false;
}

void procClose(ProcHandle h) {
  (void)fault::hit(fault::Call::procClose, nullptr);  // counted; it reports nothing
  if (refused(h)) return;
  CloseHandle(toHandle(h));
}

}  // namespace plat
