// The shared log writer.
#include "core/logfile.h"

#include <cstdio>
#include <mutex>

namespace zelk::core {

namespace {
// The C runtime's append mode is not atomic everywhere; the log lock.
std::mutex g_logLock;
}  // namespace

int appendLogLine(const char* path, const char* line, std::size_t len, int* begun) {
  std::lock_guard lock(g_logLock);
  const bool fresh = begun != nullptr && *begun == 0;
  if (begun != nullptr) *begun = 1;
  std::FILE* f = std::fopen(path, fresh ? "w" : "a");
  if (!f) return 0;
  std::fwrite(line, 1, len, f);
  return std::fclose(f);
}

}  // namespace zelk::core
