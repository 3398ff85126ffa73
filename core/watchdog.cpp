// The watchdog that aborts an operation that runs past its record's time
// limit, and the close that takes a socket out of a record in use.
//
// The watchdog's timer callback runs on the platform's timer thread while the
// record's owner is blocked in a socket call. Four rules keep the two apart:
//  - the callback finds its record through a token (slot + generation) under
//    the watchdog lock, so a late firing after killTimer touches nothing;
//  - it aborts only while the operation is still armed (killTimer disarms
//    under the same lock), so a socket is never aborted after its operation
//    returned;
//  - it never releases the socket: it wakes the blocked call, marks the
//    record's socket -1 and parks the handle, which the last call using the
//    record's socket closes (SocketUse). A close from another thread does
//    the same. A number that another thread might be about to use is thus
//    never freed behind its back;
//  - timers are set and stopped, and log lines written, outside the lock
//    (lock order in core/watchdog.h).
#include "core/watchdog.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/tcp.h"
#include "platform/gentable.h"

namespace zelk::core {

namespace {

// Token layout: 16 bits of slot, 16 of generation; a retired token comes
// back only after 2^20 others (platform/gentable.h). At most kCapacity
// operations are guarded at once; beyond that one runs unguarded (logged).
constexpr unsigned kTokenIndexBits = 16;
constexpr unsigned kTokenGenBits = 16;
constexpr std::uint32_t kTokenReuseDelay = 16;  // 16 * 2^16 >= 2^20
using TokenTable = plat::GenTable<TcpConn*, kTokenIndexBits, kTokenGenBits, kTokenReuseDelay>;

// The linger of a socket the watchdog aborts: none, so the peer sees a reset.
constexpr int kAbortLingerSec = 0;

// Constant-initialised and never destroyed: a timer firing during exit or
// unload finds them intact.
std::mutex g_wdLock;
TokenTable* g_tokens = nullptr;  // guarded by g_wdLock; allocated on first use

// The token table, allocated on first use; null while it cannot be.
// Callers hold g_wdLock.
TokenTable* tokens() noexcept {
  if (!g_tokens) {
    auto* t = new (std::nothrow) TokenTable;
    if (t && t->ok()) {
      g_tokens = t;
    } else {
      delete t;
    }
  }
  return g_tokens;
}

TcpConn* tokenRecord(std::uint32_t token) noexcept {
  if (!g_tokens) return nullptr;
  TcpConn** r = g_tokens->find(token);
  return r ? *r : nullptr;
}

void dropToken(std::uint32_t token) noexcept {
  if (g_tokens && token) g_tokens->retire(token);
}

std::atomic_ref<plat::Socket> parked(TcpConn* rec) { return std::atomic_ref(rec->abortedSocket); }
std::atomic_ref<std::int32_t> users(TcpConn* rec) { return std::atomic_ref(rec->socketUsers); }

// Closes a socket taken out of a record; its linger is already set, so the
// peer sees what the taker chose (a reset after an abort).
void closeAborted(plat::Socket s) {
  if (isSocket(s)) (void)plat::sockClose(s);
}

// Takes the parked socket when no call other than `own` of them uses the
// record's socket any more. Callers hold g_wdLock.
plat::Socket takeParkedLocked(TcpConn* rec, std::int32_t own) {
  if (users(rec).load() > own) return 0;
  return parked(rec).exchange(0);
}

}  // namespace

plat::Socket transferSocket(const TcpConn* rec) {
  plat::Socket s = connSocket(rec);
  return isSocket(s) ? s : plat::kNoSocket;
}

std::mutex& watchdogLock() { return g_wdLock; }

SocketUse::SocketUse(TcpConn* rec) noexcept : rec_(rec) { users(rec).fetch_add(1); }

namespace {
// Ends one use of the record's socket; the last one out closes a socket
// that was taken out of the record meanwhile.
void leaveSocketUse(TcpConn* rec) {
  // Sequentially consistent, against the store of a parked socket followed
  // by a read of the count in closeClTcp: one of the two sides sees the
  // other, so a parked socket is never left behind by both.
  users(rec).fetch_sub(1);
  if (parked(rec).load() == 0) return;
  plat::Socket s;
  {
    std::lock_guard lock(g_wdLock);
    s = takeParkedLocked(rec, 0);
  }
  closeAborted(s);
}

// The log line for an interrupt the system refused the usual way (it was
// ended another way); written after the watchdog lock is released.
void logInterruptFailure(const char* message, int rc) {
  if (rc < 0) tcpError(message, -rc);
}
}  // namespace

SocketUse::~SocketUse() { leaveSocketUse(rec_); }

void interruptConn(TcpConn* rec) {
  int rc = 0;
  {
    // Under the watchdog lock: a socket that has left the record is no
    // longer the record's, and may already have been closed.
    std::lock_guard lock(g_wdLock);
    plat::Socket s = connSocket(rec);
    if (isSocket(s)) rc = plat::sockInterrupt(s);
  }
  logInterruptFailure("comTcpFunc:interruptConn() CancelIoEx() failed", rc);
}

void reapAborted(TcpConn* rec) {
  // Nothing parked: no lock. One parked after this look is closed by the
  // last use to leave (the caller's own SocketUse at the latest).
  if (parked(rec).load() == 0) return;
  plat::Socket s;
  {
    std::lock_guard lock(g_wdLock);
    s = takeParkedLocked(rec, 1);
  }
  closeAborted(s);
}

int closeClTcp(TcpConn* rec) {
  if (!rec) return 0;
  plat::Socket s;
  plat::Socket reap = 0;
  bool inUse = false;
  int rc = 0;
  {
    std::lock_guard lock(g_wdLock);
    s = connSocket(rec);
    setConnSocket(rec, plat::kNoSocket);
    if (isSocket(s)) {
      plat::sockShutdownSend(s);
      // A call that read the number before it left the record may still be
      // in (or about to enter) the system with it: wake it, and leave the
      // close to the last call out. The half-close above went first, so the
      // peer still sees an orderly end behind the data already sent.
      if (users(rec).load() > 0) {
        inUse = true;
        rc = plat::sockInterrupt(s);
        // Only a connection attempt makes a new socket, and it makes none
        // while an earlier one is still parked: the place is free.
        parked(rec).store(s);
        reap = takeParkedLocked(rec, 0);  // every call left meanwhile
      }
    }
  }
  if (inUse) {
    logInterruptFailure("comTcpApi:closeClTcp() CancelIoEx() failed", rc);
    closeAborted(reap);
    return 0;
  }
  tcpClose(s);
  return 0;
}

int setTimer(TcpConn* rec) noexcept {
  if (rec->timeout == 0) return 0;
  std::uint32_t token = 0;
  {
    std::lock_guard lock(g_wdLock);
    rec->startTick = plat::tickCount();
    TokenTable* t = tokens();
    token = t ? t->issue(rec) : 0;
    rec->wdToken = token;
  }
  // Set outside the lock, which the callback takes: the system may hold a
  // lock of its own around callbacks. A firing finds its record by the token
  // alone, so it may come before the id is stored.
  unsigned id =
      token ? plat::timerSet(static_cast<std::uint32_t>(rec->timeout), timeExit, token) : 0;
  int err = plat::lastSysError();
  // Only the operation's own thread reads and writes the id.
  rec->timerId = id;
  if (id != 0) return 0;
  if (token != 0) {
    std::lock_guard lock(g_wdLock);
    if (rec->wdToken == token) {
      dropToken(token);
      rec->wdToken = 0;
    }
  }
  tcpError("comTcpFunc:setTimer() timeSetEvent() failed", err);
  return 0;
}

int killTimer(TcpConn* rec) noexcept {
  unsigned id = rec->timerId;
  rec->timerId = 0;
  // No timer (a limit of 0, or none could be made): setTimer left no token
  // either, so there is nothing to disarm and the lock, which every
  // connection of the process shares, is not taken.
  if (id != 0) {
    {
      std::lock_guard lock(g_wdLock);
      if (rec->wdToken) {
        dropToken(rec->wdToken);
        rec->wdToken = 0;
      }
    }
    // Outside the lock: stopping waits for a firing under way (Windows),
    // which takes the lock. That firing finds the token retired and does
    // nothing, and none starts after the stop returns.
    plat::timerKill(id);
  }
  reapAborted(rec);
  return 0;
}

void PLAT_TIMERCALL timeExit(unsigned, unsigned, std::uintptr_t user, std::uintptr_t,
                             std::uintptr_t) noexcept {
  bool early = false;
  std::int32_t remaining = 0;
  TcpConn* target = nullptr;
  plat::Socket aborted = plat::kNoSocket;
  {
    std::lock_guard lock(g_wdLock);
    std::uint32_t token = static_cast<std::uint32_t>(user);
    TcpConn* rec = tokenRecord(token);
    if (!rec || rec->wdToken != token) return;  // disarmed meanwhile: nothing to do
    std::uint32_t now = plat::tickCount();
    std::uint32_t deadline = rec->startTick + static_cast<std::uint32_t>(rec->timeout);
    // Compared as a signed difference, so the 49-day wrap of the tick count
    // never makes a deadline look passed.
    if (static_cast<std::int32_t>(now + 1 - deadline) < 0) {
      early = true;
      remaining = static_cast<std::int32_t>(now - deadline);
    } else {
      // Disarmed: later firings find nothing. The timer itself is stopped
      // by the operation's killTimer, which waits for this firing to end.
      dropToken(token);
      rec->wdToken = 0;
      plat::Socket s = transferSocket(rec);
      if (s != plat::kNoSocket) {
        plat::sockSetLinger(s, 1, kAbortLingerSec);
        // Out of the record, so no one else interrupts or closes it, and
        // parked for the operation, which is inside (a SocketUse) and
        // closes it. The place is free, as in closeClTcp. This firing
        // counts as a use until it has interrupted the socket.
        parked(rec).store(s);
        setConnSocket(rec, plat::kNoSocket);
        users(rec).fetch_add(1);
        target = rec;
        aborted = s;
      }
    }
  }
  // Log lines come after the lock is released; the time-out line before
  // the wake-up, so it comes before the failure line of the woken call.
  if (early) {
    tcpError("comTcpFunc:timeExit() rem-time", remaining);
    return;
  }
  if (!target) return;
  tcpError("comTcpFunc:timeExit() time-out process", static_cast<int>(aborted));
  int rc = plat::sockInterrupt(aborted);
  logInterruptFailure("comTcpFunc:timeExit() CancelIoEx() failed", rc);
  // The record outlives this firing: its operation stops the timer before
  // it returns, and that stop waits for this firing to end.
  leaveSocketUse(target);
}

}  // namespace zelk::core
