// The error log: one line per failure, appended to a file in the current
// directory, stamped with the local time to the millisecond.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/logfile.h"
#include "core/tcp.h"

namespace zelk::core {

namespace {
std::atomic<LocalTimeFn> g_clock{nullptr};
}  // namespace

void setLogClock(LocalTimeFn fn) { g_clock.store(fn); }

const LogReserve* tcpLogReserve() {
  // A descriptor held in reserve from the first line on: when the process
  // has run out (a server whose accepts fail with EMFILE), it is given back
  // for the open, so the line that says so is not lost.
  static constexpr LogReserve kReserve{plat::fileReserveTake, plat::fileReserveRelease};
  return &kReserve;
}

std::size_t formatLogLine(char (&line)[kLogLineRoom], const char* message, int number) {
  char tail[kLogLineRoom] = {};
  std::memset(line, 0, sizeof line);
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
  return used + n;
}

int writeLog(const char* path, const char* message, int number) {
  char line[kLogLineRoom];
  std::size_t len = formatLogLine(line, message, number);
  return appendLogLine(path, line, len, nullptr, tcpLogReserve());
}

void tcpError(const char* message, int number) { writeLog(kErrorLogPath, message, number); }

void holdLogReserve() { holdReserve(tcpLogReserve()); }

}  // namespace zelk::core
