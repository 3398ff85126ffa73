// The error log: one line per failure, appended to a file in the current
// directory, stamped with the local time to the millisecond.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/tcp.h"
#include "platform/fault.h"

namespace zelk::core {

namespace {
constexpr std::size_t kLogLineRoom = 4096;  // a line, its end included
std::atomic<LocalTimeFn> g_clock{nullptr};
// Appends from several threads (and the watchdog's) never interleave: the C
// runtime's append mode is not atomic everywhere. The log lock: last in the
// lock order (core/watchdog.h).
std::mutex g_append;
}  // namespace

void setLogClock(LocalTimeFn fn) { g_clock.store(fn); }

namespace {
// Opens the log for one line; null with errno set when it cannot be.
std::FILE* openLog(const char* path) {
  int err = 0;
  if (plat::fault::hit(plat::fault::Call::osFopen, &err)) {
    errno = err;
    return nullptr;
  }
  return std::fopen(path, "a");
}
}  // namespace

int writeLog(const char* path, const char* message, int number) {
  char line[kLogLineRoom] = {};
  char tail[kLogLineRoom] = {};
  plat::LocalTime t{};
  LocalTimeFn clock = g_clock.load();
  (clock ? clock : plat::localTime)(&t);
  std::snprintf(line, sizeof line, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millis);
  std::snprintf(tail, sizeof tail, ":%s(%d)\n", message ? message : "", number);
  // A line that would not fit is cut, keeping its line end.
  size_t used = std::strlen(line);
  size_t room = sizeof line - 1 - used;
  size_t n = std::strlen(tail);
  if (n > room) {
    n = room;
    tail[n - 1] = '\n';
  }
  std::memcpy(line + used, tail, n);
  size_t len = used + n;

  using plat::fault::Call;
  std::lock_guard lock(g_append);
  // A descriptor is held in reserve from the first line on: when the
  // process has run out (a server whose accepts fail with EMFILE), it is
  // given back for this open, so the line that says so is not lost.
  plat::fileReserveTake();
  std::FILE* f = openLog(path);
  if (!f && (errno == EMFILE || errno == ENFILE) && plat::fileReserveRelease()) f = openLog(path);
  if (!f) {
    plat::fileReserveTake();
    return 0;
  }
  if (!plat::fault::hit(Call::osFwrite, nullptr)) std::fwrite(line, 1, len, f);
  const int rc = std::fclose(f);
  plat::fileReserveTake();
  return plat::fault::hit(Call::osFclose, nullptr) ? EOF : rc;
}

void tcpError(const char* message, int number) { writeLog(kErrorLogPath, message, number); }

void holdLogReserve() {
  std::lock_guard lock(g_append);
  plat::fileReserveTake();
}

}  // namespace zelk::core
