// Failures kept for the caller: the record's note, or the calling thread's.
#include "core/failure.h"

#include <cstring>
#include <mutex>

#include "core/logfile.h"
#include "core/tcp.h"

namespace zelk::core {

namespace {

// What each step's line means for the call that wrote it.
struct StepKind {
  bool failsCall;      // kept as the failure of the call that met it
  bool numberIsError;  // the line's number is the native error
};

StepKind kindOf(FailStep step) {
  switch (step) {
    case FailStep::kCloseSocket:
    case FailStep::kShutdown:
    case FailStep::kTimerRefused:
    case FailStep::kTimerEarly:
    case FailStep::kInterruptRefused:
    case FailStep::kCloseInterruptRefused:
    case FailStep::kTimeOutInterruptRefused:
      return {false, true};
    case FailStep::kRecvLengthInvalid:
    case FailStep::kTimeOut:
    case FailStep::kConnectFailed:
    case FailStep::kSetIdleClosed:
    case FailStep::kSetSlowFrameClosed:
      return {true, false};
    default:
      return {true, true};
  }
}

// The failure lock: held to copy a note in or out, nothing taken under it
// (core/watchdog.h). A record's note is written by its own thread and the
// watchdog's, and read by the thread that asks.
std::mutex g_failureLock;

// The failure of the calling thread's last call that had no record to keep
// it in (a listener that was never made, an accept, a start-up).
thread_local FailureNote g_threadFailure{};

FailureNote& noteOf(TcpConn* rec) { return rec ? rec->failure : g_threadFailure; }

}  // namespace

void tcpFail(TcpConn* rec, FailStep step, const char* message, int number, int givenError,
             bool logged) {
  char line[kLogLineRoom];
  std::size_t len = formatLogLine(line, message, number);
  StepKind kind = kindOf(step);
  if (kind.failsCall) {
    std::lock_guard lock(g_failureLock);
    FailureNote& note = noteOf(rec);
    // A time-out is the cause of whatever the aborted call met afterwards.
    if (!(rec && note.step == static_cast<std::int32_t>(FailStep::kTimeOut))) {
      std::int32_t error = givenError != kErrorIsNumber ? givenError
                           : kind.numberIsError         ? number
                                                        : 0;
      std::int32_t keptStep = static_cast<std::int32_t>(step);
      if (step == FailStep::kConnectFailed) {
        // The attempts' own cause: the last attempt's error, and a socket
        // that could not be made stays the step (no peer refused anything).
        if (note.step == static_cast<std::int32_t>(FailStep::kConnectRetry)) {
          error = note.error;
        } else if (note.step == static_cast<std::int32_t>(FailStep::kConnectSocket)) {
          error = note.error;
          keptStep = note.step;
        }
      }
      note.step = keptStep;
      note.error = error;
      // The line as written, without its line end.
      std::size_t keep = len > 0 && line[len - 1] == '\n' ? len - 1 : len;
      if (keep > sizeof note.line - 1) keep = sizeof note.line - 1;
      std::memcpy(note.line, line, keep);
      note.line[keep] = '\0';
    }
  }
  if (logged) appendLogLine(kErrorLogPath, line, len, nullptr, tcpLogReserve());
}

void clearFailure(TcpConn* rec) {
  std::lock_guard lock(g_failureLock);
  FailureNote& note = noteOf(rec);
  note.step = 0;
  note.error = 0;
  note.line[0] = '\0';
}

void keepThreadFailure(TcpConn* rec) {
  if (!rec) return;
  std::lock_guard lock(g_failureLock);
  rec->failure = g_threadFailure;
}

FailureNote lastFailure(const TcpConn* rec) {
  std::lock_guard lock(g_failureLock);
  return rec ? rec->failure : g_threadFailure;
}

}  // namespace zelk::core
