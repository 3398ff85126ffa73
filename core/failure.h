// A failure's cause, kept where the caller can ask for it: which step failed
// and the native error behind it, with the log line that step wrote.
//
// Every failure the core and the TCP exports detect goes through tcpFail:
// it writes the log line exactly as tcpError does and keeps the step, the
// error and that same line in the record (or, for a call that has no record
// to keep it in, in the calling thread's note). The exports hand the note to
// Java, which never has to read the log file back to learn why a call failed.
#pragma once

#include <climits>
#include <cstdint>

namespace zelk::core {

struct TcpConn;

// One code per message of the error log. The numbers are part of the
// libraries' interface (the last-failure exports hand them to Java): a code
// is never renumbered or reused.
enum class FailStep : std::int32_t {
  kNone = 0,
  kCloseSocket = 1,               // "tcpcomFunc: tcpClose.closesocket() failed"
  kSend = 2,                      // "comTcpFunc:tcpSend() failed"
  kRecvLength = 3,                // "comTcpFunc:tcpRecv() failed to recv length"
  kRecvLengthInvalid = 4,         // "cpmTcpFunc:tcpRecv() invalid recvlen"
  kRecvData = 5,                  // "comTcpFunc:tcpRecv() failed to recv data"
  kTimerRefused = 6,              // "comTcpFunc:setTimer() timeSetEvent() failed"
  kTimerEarly = 7,                // "comTcpFunc:timeExit() rem-time"
  kTimeOut = 8,                   // "comTcpFunc:timeExit() time-out process"
  kListenRecord = 9,              // "comTcpApi:initSvTcp() tcpSvInit() failed"
  kListenSocket = 10,             // "comtcpApi:initSvTcp() socket() failed"
  kBind = 11,                     // "comTcpApi:initSvTcp() bind() failed,portno(<port>)"
  kListen = 12,                   // "comTcpApi:initSvTcp() listen() failed"
  kAccept = 13,                   // "comTcpApi:acceptTcp() accept() failed"
  kSelectRegister = 14,           // "comTcpFunc:tcpSelect() WSAEventSelect() failed"
  kSelectWait = 15,               // "comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed"
  kShutdown = 16,                 // "comTcpApi:closeSvTcp() shutdown() failed"
  kResolve = 17,                  // "comTcpApi:getAddr() invalid host name(<name>)"
  kConnectSocket = 18,            // "comTcpFunc:tcpConnect() socket() failed"
  kConnectRetry = 19,             // "comTcpFunc:tcpConnect(<socket>) retry"
  kConnectFailed = 20,            // "comTcpFunc:tcpConnect(<host>, <port>) failed"
  kSvStartup = 21,                // "comTcpSvr:jnSvInit() WSAStartup() failed"
  kClStartup = 22,                // "comTcpCli:jnClInit() WSAStartup() failed"
  kInterruptRefused = 23,         // "comTcpFunc:interruptConn() CancelIoEx() failed"
  kCloseInterruptRefused = 24,    // "comTcpApi:closeClTcp() CancelIoEx() failed"
  kTimeOutInterruptRefused = 25,  // "comTcpFunc:timeExit() CancelIoEx() failed"
  kSvInitNoHandle = 26,           // "comTcpSvr:jnSvInit() no handle"
  kSvAcceptNoHandle = 27,         // "comTcpSvr:jnSvAccept() no handle"
  kClInitNoHandle = 28,           // "comTcpCli:jnClInit() no handle"
  // The readiness set (svr/readyset.h).
  kSetIdleClosed = 33,       // "comTcpSvr:jnSvSetWait() idle connection closed"
  kSetSlowFrameClosed = 34,  // "comTcpSvr:jnSvSetWait() slow frame closed"
  kSetWait = 35,             // "comTcpSvr:jnSvSetWait() wait failed"
  kSetArm = 36,              // "comTcpSvr:jnSvSetAdd() watch failed"
  kSetInit = 37,             // "comTcpSvr:jnSvSetInit() poller failed"
  kSetInitNoHandle = 38,     // "comTcpSvr:jnSvSetInit() no handle"
};

// Room for a kept line: every line of the libraries fits (the longest
// carries a 64-byte host name); a longer one would be kept cut.
inline constexpr int kFailureLineRoom = 256;

// A failure as kept: the step, the native error behind it (0 when none lies
// behind it: an invalid length, a time-out, a peer that closed in order) and
// the log line it wrote, stamp included, without the line end.
struct FailureNote {
  std::int32_t step;   // FailStep; kNone: no failure kept
  std::int32_t error;  // errno / WSAGetLastError / GetLastError / resolver code
  char line[kFailureLineRoom];
};

// tcpFail: writes "message(number)" to the library's log exactly as tcpError
// does, and, when the step fails the call that met it, keeps the step, the
// error and the line: in rec, or with rec null in the calling thread's note.
//  - The error is the number, except for the steps whose number is no error
//    (an invalid length, a time-out's socket, rem-time: error 0) and for
//    kConnectFailed, which keeps the error of the last attempt before it
//    (and stays kConnectSocket when that attempt could not make a socket).
//  - Steps that fail no call (a close, a half-close, an early or refused
//    timer, a refused interrupt) are logged only.
//  - A record's time-out stays its failure until the next clearFailure: the
//    call the watchdog aborted fails because of it, not because of the
//    aborted socket it then met.
// Any thread (the watchdog's timer thread too); takes the failure lock and
// the log lock, one after the other (core/watchdog.h); blocks on the file.
//  - error, when given, is the error to keep in place of the above: 0 for a
//    line whose number is no error (a count of handles, for instance).
//  - logged false keeps the failure (with the line it would have written)
//    and writes nothing: for a line held back by a rate limit.
inline constexpr int kErrorIsNumber = INT32_MIN;
void tcpFail(TcpConn* rec, FailStep step, const char* message, int number,
             int error = kErrorIsNumber, bool logged = true);

// clearFailure: forgets the record's failure (null: the calling thread's),
// at the start of a call that may fail, so that afterwards the note is that
// call's own. keepThreadFailure copies the calling thread's note into rec
// (a record made by a call whose failure went to the thread's note). Any
// thread; the failure lock only.
void clearFailure(TcpConn* rec);
void keepThreadFailure(TcpConn* rec);

// lastFailure: a copy of the record's failure (null: the calling thread's).
// Any thread; the failure lock only.
[[nodiscard]] FailureNote lastFailure(const TcpConn* rec);

// The shape the last-failure exports give Java: the step in the high 32
// bits, the error in the low 32 (as unsigned); 0 when none is kept. Pure.
[[nodiscard]] constexpr std::int64_t packFailure(const FailureNote& note) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(note.step)) << 32) |
      static_cast<std::uint32_t>(note.error));
}

}  // namespace zelk::core
