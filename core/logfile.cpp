// The shared log writer.
#include "core/logfile.h"

#include <cstdio>
#include <mutex>

#include "platform/fault.h"

namespace zelk::core {

namespace {
// The C runtime's append mode is not atomic everywhere; the log lock.
std::mutex g_logLock;
}  // namespace

int appendLogLine(const char* path, const char* line, std::size_t len, int* begun) {
  std::lock_guard lock(g_logLock);
  const bool fresh = begun != nullptr && *begun == 0;
  if (begun != nullptr) *begun = 1;
  using plat::fault::Call;
  std::FILE* f =
      plat::fault::hit(Call::osFopen, nullptr) ? nullptr : std::fopen(path, fresh ? "w" : "a");
  if (!f) return 0;
  if (!plat::fault::hit(Call::osFwrite, nullptr)) std::fwrite(line, 1, len, f);
  const int rc = std::fclose(f);
  return plat::fault::hit(Call::osFclose, nullptr) ? EOF : rc;
}

}  // namespace zelk::core
