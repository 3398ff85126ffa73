// fileOpen and envText on Windows: UTF-8 at the interface, UTF-16 to the
// system.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/files.h"

namespace plat {

namespace {
// text (UTF-8) as UTF-16 with its terminator; empty when it is not UTF-8.
std::vector<wchar_t> wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::vector<wchar_t> out(static_cast<std::size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) != n) return {};
  return out;
}
}  // namespace

std::FILE* fileOpen(const char* path, const char* mode) {
  const std::vector<wchar_t> wpath = wide(path);
  const std::vector<wchar_t> wmode = wide(mode);
  if (wpath.empty() || wmode.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(wpath.data(), wmode.data());
}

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
