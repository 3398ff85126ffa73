// errorText on Windows: the system's message table, in the system's code
// page (FormatMessageA).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/errtext.h"

namespace plat {

int errorText(int error, char* buf, int room) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), 0, buf, static_cast<DWORD>(room), nullptr);
  if (n == 0 || static_cast<int>(n) >= room) {
    std::snprintf(buf, static_cast<std::size_t>(room), "error %d", error);
    return static_cast<int>(std::strlen(buf));
  }
  // The table's texts end in a line end (and sometimes a blank).
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace plat
