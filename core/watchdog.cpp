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
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/tcp.h"
#include "platform/fault.h"
#include "platform/gentable.h"

namespace zelk::core {

namespace {

// Token layout: 16 bits of slot, 16 of generation; a retired token comes
// back only after 2^20 others (platform/gentable.h). At most kCapacity
// operations are guarded at once; beyond that one runs unguarded (logged).
constexpr unsigned kTokenIndexBits = 16;
constexpr unsigned kTokenGenBits = 16;
constexpr std::uint32_t kTokenReuseDelay = 16;  // 16 * 2^16 >= 2^20
using TokenTable = plat::GenTable<TcpWatch*, kTokenIndexBits, kTokenGenBits, kTokenReuseDelay>;

// The linger of a socket the watchdog aborts: none, so the peer sees a reset.
constexpr int kAbortLingerSec = 0;

// A record's closes count (TcpConn::closes): each close adds kCloseStep; the
// end of a record (interruptConn) also sets kClosesEnded, for good.
constexpr std::uint32_t kClosesEnded = 1;
constexpr std::uint32_t kCloseStep = 2;

// Constant-initialised and never destroyed: a timer firing during exit or
// unload finds them intact.
std::mutex g_wdLock;
// Signalled, with g_wdLock, when a record is closed or ended, when a firing
// leaves a record and when a parked socket is closed: a connection's pause,
// an operation's end and a new connection wait on it.
std::condition_variable g_wdChanged;
TokenTable* g_tokens = nullptr;  // guarded by g_wdLock; allocated on first use

// The token table, allocated on first use; null while it cannot be.
// Callers hold g_wdLock.
TokenTable* tokens() noexcept {
  if (!g_tokens) {
    auto* t = plat::fault::hit(plat::fault::Call::alloc, nullptr) ? nullptr
                                                                  : new (std::nothrow) TokenTable;
    if (t && t->ok()) {
      g_tokens = t;
    } else {
      delete t;
    }
  }
  return g_tokens;
}

TcpWatch* tokenWatch(std::uint32_t token) noexcept {
  if (!g_tokens) return nullptr;
  TcpWatch** w = g_tokens->find(token);
  return w ? *w : nullptr;
}

void dropToken(std::uint32_t token) noexcept {
  if (g_tokens && token) g_tokens->retire(token);
}

std::atomic_ref<plat::Socket> parked(TcpConn* rec) { return std::atomic_ref(rec->abortedSocket); }
std::atomic_ref<std::int32_t> users(TcpConn* rec) { return std::atomic_ref(rec->socketUsers); }
std::atomic_ref<std::uint32_t> closes(TcpConn* rec) { return std::atomic_ref(rec->closes); }

// Counts a close of the record (and its end, for interruptConn). Callers
// hold g_wdLock and signal g_wdChanged after releasing it.
void countClose(TcpConn* rec, bool ending) {
  std::uint32_t c = closes(rec).load() + kCloseStep;
  closes(rec).store(ending ? (c | kClosesEnded) : c);
}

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

plat::Socket transferSocket(const TcpWatch* watch) {
  plat::Socket s = transferSocket(watch->rec);
  // Read after the socket: a socket a later connection stored came after the
  // close that ended this operation's connection, and so did its count.
  if (closes(watch->rec).load() != watch->closes) return plat::kNoSocket;
  return s;
}

std::mutex& watchdogLock() { return g_wdLock; }

// The close/use handshake. A use counts itself (this increment), then reads
// the record's socket (connSocket); a close stores the dead socket
// (setConnSocket), then reads the count (closeClTcp). Each side stores one
// variable and then loads the other: only sequentially consistent order on
// both sides (all four accesses are seq_cst) promises that at least one of
// them sees the other, so a close either sees the use and leaves the close
// to it, or the use reads the dead socket. With release/acquire alone both
// could read the old values and the close would free a number the use is
// about to pass to the system.
SocketUse::SocketUse(TcpConn* rec) noexcept : rec_(rec) {
  users(rec).fetch_add(1, std::memory_order_seq_cst);
}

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
  // A connection waiting for the place to be free (waitUnparked) looks
  // again: the socket is closed, or it is the last use and closes it itself.
  g_wdChanged.notify_all();
}

// The log line for an interrupt the system refused the usual way (it was
// ended another way); written after the watchdog lock is released.
void logInterruptFailure(FailStep step, const char* message, int rc) {
  if (rc < 0) tcpFail(nullptr, step, message, -rc);
}
}  // namespace

SocketUse::~SocketUse() { leaveSocketUse(rec_); }

void interruptConn(TcpConn* rec) {
  int rc = 0;
  {
    // Under the watchdog lock: a socket that has left the record is no
    // longer the record's, and may already have been closed.
    std::lock_guard lock(g_wdLock);
    // Ended for good: a connection under way or pausing stops, and none
    // starts on the record again.
    countClose(rec, true);
    plat::Socket s = connSocket(rec);
    if (isSocket(s)) rc = plat::sockInterrupt(s);
  }
  g_wdChanged.notify_all();
  logInterruptFailure(FailStep::kInterruptRefused, "comTcpFunc:interruptConn() CancelIoEx() failed",
                      rc);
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
  if (s != 0) g_wdChanged.notify_all();
}

bool closedSince(const TcpWatch* watch) { return closes(watch->rec).load() != watch->closes; }

bool recordEnded(const TcpConn* rec) {
  return (closes(const_cast<TcpConn*>(rec)).load() & kClosesEnded) != 0;
}

bool pauseUnlessClosed(const TcpWatch* watch, std::uint32_t ms) {
  std::unique_lock lock(g_wdLock);
  return g_wdChanged.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return closedSince(watch); });
}

bool waitUnparked(const TcpWatch* watch, std::uint32_t ms) {
  TcpConn* rec = watch->rec;
  bool free;
  {
    std::unique_lock lock(g_wdLock);
    // The caller is a use of its own: once it is the only one left, the
    // parked socket is its to close.
    free = g_wdChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return parked(rec).load() == 0 || users(rec).load() <= 1 || closedSince(watch);
    });
  }
  reapAborted(rec);
  return free;
}

int closeClTcp(TcpConn* rec) {
  if (!rec) return 0;
  plat::Socket s;
  plat::Socket reap = 0;
  bool inUse = false;
  int rc = 0;
  {
    std::lock_guard lock(g_wdLock);
    // Counted first: a connection under way makes and stores no socket
    // after this, and its pause ends (signalled below).
    countClose(rec, false);
    // A frame kept for the next receive was this connection's.
    dropKeptFrame(rec);
    s = connSocket(rec);
    // seq_cst store, then the seq_cst load of the count below: the
    // close/use handshake (SocketUse).
    setConnSocket(rec, plat::kNoSocket);
    if (isSocket(s)) {
      plat::sockShutdownSend(s);
      // A call that read the number before it left the record may still be
      // in (or about to enter) the system with it: wake it, and leave the
      // close to the last call out. The half-close above went first, so the
      // peer still sees an orderly end behind the data already sent.
      if (users(rec).load(std::memory_order_seq_cst) > 0) {
        inUse = true;
        bool woken = true;
        rc = plat::sockInterrupt(s, &woken);
        // Not woken: the call's watchdog, if it has one, tries again.
        rec->closeUnwoken = woken ? 0 : 1;
        // Only a connection attempt makes a new socket, and it makes none
        // while an earlier one is still parked: the place is free.
        parked(rec).store(s);
        reap = takeParkedLocked(rec, 0);  // every call left meanwhile
      }
    }
  }
  g_wdChanged.notify_all();
  if (inUse) {
    logInterruptFailure(FailStep::kCloseInterruptRefused,
                        "comTcpApi:closeClTcp() CancelIoEx() failed", rc);
    closeAborted(reap);
    return 0;
  }
  tcpClose(s);
  return 0;
}

int setTimer(TcpConn* rec, TcpWatch* watch) noexcept {
  *watch = TcpWatch{};
  watch->rec = rec;
  watch->timeout = rec->timeout;
  watch->closes = closes(rec).load();
  if (watch->timeout == 0) return 0;
  std::uint32_t token = 0;
  {
    std::lock_guard lock(g_wdLock);
    watch->startTick = plat::tickCount();
    TokenTable* t = tokens();
    token = t ? t->issue(watch) : 0;
    watch->token = token;
  }
  // Set outside the lock, which the callback takes: the system may hold a
  // lock of its own around callbacks. A firing finds its operation by the
  // token alone, so it may come before the id is stored.
  unsigned id =
      token ? plat::timerSet(static_cast<std::uint32_t>(watch->timeout), timeExit, token) : 0;
  int err = plat::lastSysError();
  // Only the operation's own thread reads and writes the id.
  watch->timerId = id;
  if (id != 0) return 0;
  if (token != 0) {
    std::lock_guard lock(g_wdLock);
    if (watch->token == token) {
      dropToken(token);
      watch->token = 0;
    }
  }
  tcpFail(rec, FailStep::kTimerRefused, "comTcpFunc:setTimer() timeSetEvent() failed", err);
  return 0;
}

int killTimer(TcpConn* rec, TcpWatch* watch) noexcept {
  unsigned id = watch->timerId;
  watch->timerId = 0;
  // No timer (a limit of 0, or none could be made): setTimer left no token
  // either, so no firing can come and the lock, which every connection of
  // the process shares, is not taken.
  if (id != 0) {
    {
      std::unique_lock lock(g_wdLock);
      if (watch->token) {
        dropToken(watch->token);
        watch->token = 0;
      }
      // A firing that counted itself as a user of the record may still be
      // on its way out (logging, waking the call): it leaves before the
      // operation does, whatever the platform's stop promises about a
      // callback already running (Windows: only that none starts after it).
      g_wdChanged.wait(lock, [&] { return !watch->firing; });
    }
    // Outside the lock: stopping may wait for a firing under way, which
    // takes the lock. That firing finds the token retired and does nothing,
    // and none starts after the stop returns.
    plat::timerKill(id);
  }
  reapAborted(rec);
  return 0;
}

void PLAT_TIMERCALL timeExit(unsigned, unsigned, std::uintptr_t user, std::uintptr_t,
                             std::uintptr_t) noexcept {
  bool early = false;
  bool retry = false;
  std::int32_t remaining = 0;
  TcpWatch* watch = nullptr;
  plat::Socket aborted = plat::kNoSocket;
  {
    std::lock_guard lock(g_wdLock);
    std::uint32_t token = static_cast<std::uint32_t>(user);
    TcpWatch* w = tokenWatch(token);
    if (!w || w->firing) return;  // disarmed meanwhile, or a firing still at work
    TcpConn* rec = w->rec;
    std::uint32_t now = plat::tickCount();
    std::uint32_t deadline = w->startTick + static_cast<std::uint32_t>(w->timeout);
    // Compared as a signed difference, so the 49-day wrap of the tick count
    // never makes a deadline look passed.
    if (static_cast<std::int32_t>(now + 1 - deadline) < 0) {
      early = true;
      remaining = static_cast<std::int32_t>(now - deadline);
    } else if (isSocket(w->aborting)) {
      // An abort whose wake-up failed: the socket is still parked (its
      // operation, not woken, is still inside) and is woken again.
      retry = true;
      aborted = w->aborting;
    } else if (closedSince(w) && rec->closeUnwoken != 0 && isSocket(parked(rec).load())) {
      // A close that could not wake this operation: its parked socket is
      // woken from here, the close being the cause (no time-out line).
      rec->closeUnwoken = 0;
      retry = true;
      aborted = parked(rec).load();
    } else {
      // A record closed since the operation began no longer holds its
      // socket: nothing of this operation is left to abort.
      plat::Socket s = closedSince(w) ? plat::kNoSocket : transferSocket(rec);
      if (s == plat::kNoSocket) {
        // Disarmed: later firings find nothing. The timer itself is
        // stopped by the operation's killTimer.
        dropToken(token);
        w->token = 0;
      } else {
        plat::sockSetLinger(s, 1, kAbortLingerSec);
        // Out of the record, so no one else interrupts or closes it, and
        // parked for the operation, which is inside (a SocketUse) and
        // closes it. The place is free, as in closeClTcp.
        parked(rec).store(s);
        setConnSocket(rec, plat::kNoSocket);
        aborted = s;
      }
    }
    if (aborted != plat::kNoSocket) {
      // This firing counts as a use until it has woken the socket, and the
      // operation does not return before it has left (killTimer).
      users(rec).fetch_add(1);
      w->firing = true;
      w->aborting = aborted;
      watch = w;
    }
  }
  // Log lines come after the lock is released; the time-out line before
  // the wake-up, so it comes before the failure line of the woken call.
  if (early) {
    tcpFail(nullptr, FailStep::kTimerEarly, "comTcpFunc:timeExit() rem-time", remaining);
    return;
  }
  if (!watch) return;
  if (!retry) {
    tcpFail(watch->rec, FailStep::kTimeOut, "comTcpFunc:timeExit() time-out process",
            static_cast<int>(aborted));
  }
  bool woken = true;
  int rc = plat::sockInterrupt(aborted, &woken);
  logInterruptFailure(FailStep::kTimeOutInterruptRefused,
                      "comTcpFunc:timeExit() CancelIoEx() failed", rc);
  TcpConn* rec = watch->rec;
  leaveSocketUse(rec);
  {
    std::lock_guard lock(g_wdLock);
    if (woken) {
      // Done: later firings find nothing. Still armed when the wake-up
      // failed: the next firing tries again.
      watch->aborting = 0;
      if (watch->token) {
        dropToken(watch->token);
        watch->token = 0;
      }
    }
    watch->firing = false;
  }
  g_wdChanged.notify_all();
}

std::uint32_t armedWatchCount() {
  std::lock_guard lock(g_wdLock);
  return g_tokens ? g_tokens->liveCount() : 0;
}

}  // namespace zelk::core
