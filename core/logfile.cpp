// The shared log writer.
#include "core/logfile.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/fault.h"

namespace zelk::core {

namespace {
// The C runtime's append mode is not atomic everywhere; the log lock.
std::mutex g_logLock;

// Opens the log for one line; null with errno set when it cannot be.
std::FILE* openLog(const char* path, const char* mode) {
  int err = 0;
  if (plat::fault::hit(plat::fault::Call::osFopen, &err)) {
    errno = err;
    return nullptr;
  }
  return std::fopen(path, mode);
}
}  // namespace

int appendLogLine(const char* path, const char* line, std::size_t len, int* begun,
                  const LogReserve* reserve) {
  using plat::fault::Call;
  std::lock_guard lock(g_logLock);
  const bool fresh = begun != nullptr && *begun == 0;
  if (begun != nullptr) *begun = 1;
  const char* mode = fresh ? "w" : "a";
  if (reserve) reserve->take();
  std::FILE* f = openLog(path, mode);
  if (!f && reserve && (errno == EMFILE || errno == ENFILE) && reserve->release()) {
    f = openLog(path, mode);
  }
  if (!f) {
    if (reserve) reserve->take();
    return 0;
  }
  if (!plat::fault::hit(Call::osFwrite, nullptr)) std::fwrite(line, 1, len, f);
  const int rc = std::fclose(f);
  if (reserve) reserve->take();
  return plat::fault::hit(Call::osFclose, nullptr) ? EOF : rc;
}

void holdReserve(const LogReserve* reserve) {
  std::lock_guard lock(g_logLock);
  if (reserve) reserve->take();
}

}  // namespace zelk::core
