// The log's files and the environment on Windows: UTF-8 at the interface,
// UTF-16 to the system.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/fault.h"
#include "platform/files.h"

namespace plat {

const int kLogNotPlain = ERROR_CANT_ACCESS_FILE;
const int kNameTooLong = ERROR_FILENAME_EXCED_RANGE;

namespace {
using fault::Call;

// text (UTF-8) as UTF-16 with its terminator; empty when it is not UTF-8.
std::vector<wchar_t> wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::vector<wchar_t> out(static_cast<std::size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) != n) return {};
  return out;
}

// The fault seam's armed error for call, when it fires.
bool injected(Call call, DWORD* error) {
  int e = 0;
  if (!fault::hit(call, &e)) return false;
  *error = static_cast<DWORD>(e);
  return true;
}

// Whether the token's user or default owner (the owner it gives what it
// creates: the user, or for an elevated administrator the Administrators
// group) is sid. The buffer holds a TOKEN_USER or TOKEN_OWNER and the
// largest SID, without the heap.
bool tokenIs(HANDLE token, TOKEN_INFORMATION_CLASS which, PSID sid) {
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD used = 0;
  if (!GetTokenInformation(token, which, buf, sizeof buf, &used)) return false;
  PSID own = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf)->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf)->Owner;
  return EqualSid(sid, own) != FALSE;
}

// Whether the file belongs to this process's user: its owner is the
// token's user or default owner. false when either cannot be read.
bool ownedByThisProcess(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool same = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    same = tokenIs(token, TokenUser, owner) || tokenIs(token, TokenOwner, owner);
    CloseHandle(token);
  }
  LocalFree(sd);
  return same;
}

// Closes h and gives the negated error.
int closeWith(HANDLE h, DWORD error) {
  CloseHandle(h);
  return -static_cast<int>(error);
}
}  // namespace

int fileOpenLog(const char* path, bool startAfresh, std::FILE** out) {
  *out = nullptr;
  const std::vector<wchar_t> wpath = wide(path);
  if (wpath.empty()) return -ERROR_INVALID_NAME;
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link, junction or any other
  // reparse point at the log's name is opened itself, never followed; the
  // attributes below then refuse it.
  const HANDLE h = CreateFileW(wpath.data(), GENERIC_WRITE | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD error = 0;
  if (injected(Call::osFileCheck, &error)) return closeWith(h, error);
  if (!GetFileInformationByHandle(h, &info)) return closeWith(h, GetLastError());
  // Only a plain file of a disk that has no other name is the log.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK || info.nNumberOfLinks != 1) {
    return closeWith(h, kLogNotPlain);
  }
  if (startAfresh && existed && ownedByThisProcess(h)) {
    // A failed truncation leaves the lines to be appended.
    LARGE_INTEGER zero{};
    if (!injected(Call::osTruncate, &error) && SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
      (void)SetEndOfFile(h);
    }
  }
  // The C runtime's stream over the handle: text mode (a line feed is
  // written as a carriage return and a line feed), every write at the end.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_TEXT);
  if (fd < 0) return closeWith(h, ERROR_TOO_MANY_OPEN_FILES);
  std::FILE* f = _fdopen(fd, "a");
  if (f == nullptr) {
    _close(fd);  // closes the handle too
    return -ERROR_NOT_ENOUGH_MEMORY;
  }
  *out = f;
  return 0;
}

int dirUsable(const char* dir) {
  DWORD error = 0;
  if (injected(Call::osDirCheck, &error)) return -static_cast<int>(error);
  const std::vector<wchar_t> wdir = wide(dir == nullptr || dir[0] == '\0' ? "." : dir);
  if (wdir.empty()) return -ERROR_INVALID_NAME;
  const DWORD attributes = GetFileAttributesW(wdir.data());
  if (attributes == INVALID_FILE_ATTRIBUTES) return -static_cast<int>(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return -ERROR_DIRECTORY;
  // The system's own answer to "may this process add a file here": the
  // directory opened for that right alone (backup semantics open a
  // directory; they grant nothing without the privilege, which is not
  // enabled).
  const HANDLE h = CreateFileW(wdir.data(), FILE_ADD_FILE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

bool outOfFiles(int error) { return error == ERROR_TOO_MANY_OPEN_FILES; }

int envText(const char* name, char* buf, int room) {
  buf[0] = '\0';
  const std::vector<wchar_t> wname = wide(name);
  if (wname.empty()) return -1;
  const DWORD need = GetEnvironmentVariableW(wname.data(), nullptr, 0);
  if (need == 0) return 0;  // not set (or empty)
  std::vector<wchar_t> value(need);
  const DWORD got = GetEnvironmentVariableW(wname.data(), value.data(), need);
  if (got == 0) return 0;
  if (got >= need) return -1;  // changed in between: grown
  const int n = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(got), buf, room - 1,
                                    nullptr, nullptr);
  if (n <= 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return n;
}

}  // namespace plat
