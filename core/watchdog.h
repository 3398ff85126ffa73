// Watchdog internals shared by the core's sources.
//
// Lock order of the TCP libraries (the one place it is written down; the
// other locks point here). A thread holding one of these takes only those
// below it, never one above:
//   1. the watchdog lock (watchdogLock(), below);
//   2. the Windows interrupt lock (g_interruptLock, platform/win32), which
//      sockInterrupt and the interruptible socket calls take; nothing is
//      taken under it;
//   3. the failure lock (core/failure.cpp), held to copy one failure note
//      in or out; nothing is taken under it;
//   4. the log lock (core/logfile.cpp), held for one append; nothing is
//      taken under it.
// Under the watchdog lock only 2 is taken: no log line is written, no
// platform timer is set or stopped and no socket is closed while it is held.
// Apart from the order, never held with any other lock: the host cache lock
// (core/host_cache.h) and the handle registry's lock (jni/registry.h), both
// released before any call that may take another, and the POSIX timer
// thread's lock: the platform's timer calls its callback with no lock of its
// own held, and timerSet/timerKill are called with none of the above held.
#pragma once
#include <mutex>

#include "core/tcp.h"

namespace zelk::core {

// Orders the watchdog's abort, the close and the interrupt against the
// owner's use of the record's socket: whoever takes a socket out of a record
// does it under this lock. Never destroyed.
std::mutex& watchdogLock();

// The socket a transfer uses: the record's socket, -1 for a record that has
// none (isSocket). Never blocks, never logs; any thread.
[[nodiscard]] plat::Socket transferSocket(const TcpConn* rec);

// The socket an operation uses: the record's socket, or -1 once the record
// was closed or ended after the operation began (a new connection's socket
// is never the earlier operation's). Never blocks, never logs; any thread.
[[nodiscard]] plat::Socket transferSocket(const TcpWatch* watch);

// closedSince: whether the record was closed or ended since the watch was
// armed. recordEnded: whether the record was ended (interruptConn) and is
// never to be connected again. Atomic loads; never block; any thread.
[[nodiscard]] bool closedSince(const TcpWatch* watch);
[[nodiscard]] bool recordEnded(const TcpConn* rec);

// pauseUnlessClosed: waits ms milliseconds, or less when the record is
// closed or ended meanwhile; true when it was. waitUnparked: waits at most ms
// for the calls that use a socket parked in the record to leave, and closes
// it; true when the place is free (or the record was closed). The caller is
// inside a SocketUse. Both block on the
// watchdog lock and its condition; the record's thread.
bool pauseUnlessClosed(const TcpWatch* watch, std::uint32_t ms);
bool waitUnparked(const TcpWatch* watch, std::uint32_t ms);

// Operations armed now, process-wide (each holds a token): 0 once every
// operation has returned. For tests and benchmarks. Takes the watchdog lock.
[[nodiscard]] std::uint32_t armedWatchCount();

// Closes a socket taken out of the record (by the watchdog or a close) when
// the calling operation is the only call using the record's socket; else the
// last such call closes it when it leaves. The caller is inside a SocketUse
// and does not hold the watchdog lock, which this takes only when a socket
// is parked. Blocks at most for that close's linger; logs nothing. The
// record's thread.
void reapAborted(TcpConn* rec);

// Marks a call that may use the record's socket number, from before it reads
// the socket until after its last socket call. The last one to leave closes a
// socket that was taken out of the record meanwhile. No allocation, no lock
// unless such a socket is waiting; logs nothing. Any thread that may use the
// socket (the record's thread, the watchdog's firing).
class SocketUse {
 public:
  explicit SocketUse(TcpConn* rec) noexcept;
  ~SocketUse();
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;

 private:
  TcpConn* rec_;
};

}  // namespace zelk::core
