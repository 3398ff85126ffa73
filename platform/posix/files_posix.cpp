// fileOpen and envText on POSIX: file names and the environment are bytes.
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace plat {

std::FILE* fileOpen(const char* path, const char* mode) { return std::fopen(path, mode); }

int envText(const char* name, char* buf, int room) {
  buf[0] = '\0';
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  const std::size_t n = std::strlen(value);
  if (n >= static_cast<std::size_t>(room)) return -1;
  std::memcpy(buf, value, n + 1);
  return static_cast<int>(n);
}

}  // namespace plat
