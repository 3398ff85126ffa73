// The shared log writer.
#include "core/logfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fault.h"
#include "platform/files.h"

namespace zelk::core {

namespace {
// The C runtime's append mode is not atomic everywhere; the log lock.
std::mutex g_logLock;

// The log directory (setLogDir), guarded by the log lock: empty = none.
char g_logDir[kLogPathRoom] = {};
bool g_logDirUnusable = false;

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
bool isSeparator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kPathSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// Opens the log for one line: 0 with *f the stream, or the negated native
// error.
int openLog(const char* path, bool fresh, std::FILE** f) {
  int err = 0;
  if (plat::fault::hit(plat::fault::Call::osFopen, &err)) {
    *f = nullptr;
    return -err;
  }
  return plat::fileOpenLog(path, fresh, f);
}
}  // namespace

bool joinLogPath(const char* dir, const char* path, char* out, std::size_t room) {
  if (room == 0) return false;
  out[0] = '\0';
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (isSeparator(*p)) name = p + 1;
  }
  const std::size_t dirLen = dir ? std::strlen(dir) : 0;
  const bool plain = dirLen == 0;
  const bool sep = !plain && !isSeparator(dir[dirLen - 1]);
  const std::size_t need = plain ? std::strlen(path) : dirLen + (sep ? 1 : 0) + std::strlen(name);
  if (need + 1 > room) return false;
  if (plain) {
    std::memcpy(out, path, need + 1);
    return true;
  }
  std::memcpy(out, dir, dirLen);
  std::size_t at = dirLen;
  if (sep) out[at++] = kPathSeparator;
  std::memcpy(out + at, name, std::strlen(name) + 1);
  return true;
}

void setLogDir(const char* dir) {
  std::lock_guard lock(g_logLock);
  const std::size_t n = dir ? std::strlen(dir) : 0;
  g_logDirUnusable = n >= sizeof g_logDir;
  if (n == 0 || g_logDirUnusable) {
    g_logDir[0] = '\0';
  } else {
    std::memcpy(g_logDir, dir, n + 1);
  }
}

void setLogDirUnusable() {
  std::lock_guard lock(g_logLock);
  g_logDir[0] = '\0';
  g_logDirUnusable = true;
}

int appendLogLine(const char* path, const char* line, std::size_t len, int* begun,
                  const LogReserve* reserve) {
  using plat::fault::Call;
  std::lock_guard lock(g_logLock);
  const bool fresh = begun != nullptr && *begun == 0;
  if (begun != nullptr) *begun = 1;
  // The file in the log directory; a directory that leaves no room for the
  // name loses the line, as one that cannot be written does.
  char where[kLogPathRoom];
  if (g_logDirUnusable || !joinLogPath(g_logDir, path, where, sizeof where)) return 0;
  path = where;
  if (reserve) reserve->take();
  std::FILE* f = nullptr;
  const int opened = openLog(path, fresh, &f);
  if (opened < 0 && reserve && plat::outOfFiles(-opened) && reserve->release()) {
    (void)openLog(path, fresh, &f);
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

int logDirStatus(char* dir, std::size_t room) {
  std::lock_guard lock(g_logLock);
  if (room > 0) {
    const std::size_t n = std::min(std::strlen(g_logDir), room - 1);
    std::memcpy(dir, g_logDir, n);
    dir[n] = '\0';
  }
  if (g_logDirUnusable) return plat::kNameTooLong;
  return -plat::dirUsable(g_logDir);
}

void holdReserve(const LogReserve* reserve) {
  std::lock_guard lock(g_logLock);
  if (reserve) reserve->take();
}

}  // namespace zelk::core
