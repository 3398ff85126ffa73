/*
 * Keeps connections handed in by add either in watched_, armed one-shot in the poller with their
 * handle as key, or in due_ when a whole frame is already gathered. wait drains due_ first, then
 * blocks in the poller in chunks; each report goes to onReady, which gathers without blocking and
 * either re-arms the connection or reports it, while overLimit periodically closes armed
 * connections past their idle or progress limit. mu_ guards watched_, due_ and spare_ and is never
 * held across closeConnection; wakeMu_ guards the flags that make a wait return 0. Nodes taken out
 * of watched_ are kept in spare_ for later adds.
 */
#include "svr/readyset.h"

#include <new>
#include <vector>

#include "core/tcp.h"
#include "svr/handles.h"

namespace zelk::svr {

using core::FailStep;
using core::TcpConn;

namespace {
// The ticks elapsed from `from` to now, wrapping like the tick count.
std::uint32_t since(std::uint32_t from) { return plat::tickCount() - from; }
}  // namespace

// A failed lease returns at once, so closing an unknown or already retired handle does nothing;
// the line is kept in the record before the handle is retired.
void closeConnection(jint connection, FailStep step, const char* line, int number) {
  Lease conn(handles(), connection, kConnection);
  if (!conn) return;
  TcpConn* rec = conn.as<TcpConn>();
  if (line != nullptr) core::tcpFail(rec, step, line, number, 0);
  if (conn.retire() < 0) return;  // another close came first
  // Woken and, on POSIX, the socket released at once without lingering on
  // data the peer does not take; the finalizer then closes what is left.
  core::interruptConn(rec);
}

// Negative limits become 0 (off); lastLook_ starts at now, so the first limit look comes one
// kLimitLookMs period after creation.
ReadySet::ReadySet(plat::Poller* poller, int idleMs, int progressMs)
    : poller_(poller),
      idleMs_(idleMs > 0 ? idleMs : 0),
      progressMs_(progressMs > 0 ? progressMs : 0),
      lastLook_(plat::tickCount()) {}

ReadySet* ReadySet::create(int idleMs, int progressMs) {
  // A start-up of the set's own: the poller's sockets (Windows: the wake's)
  // outlive the listener's, whose end may be the process's last.
  int rc = plat::sockStartup();
  if (rc != 0) {
    core::tcpFail(nullptr, FailStep::kSetInit, "comTcpSvr:jnSvSetInit() poller failed", rc);
    return nullptr;
  }
  plat::Poller* poller = nullptr;
  rc = plat::pollerCreate(&poller);
  // The poller's nonzero result is logged negated, and the start-up taken above is ended before
  // returning null.
  if (rc != 0) {
    core::tcpFail(nullptr, FailStep::kSetInit, "comTcpSvr:jnSvSetInit() poller failed", -rc);
    (void)plat::sockCleanup();
    return nullptr;
  }
  auto* set = new (std::nothrow) ReadySet(poller, idleMs, progressMs);
  // The poller and start-up are undone before the line, and null is returned through set.
  if (set == nullptr) {
    plat::pollerClose(poller);
    (void)plat::sockCleanup();
    core::tcpFail(nullptr, FailStep::kSetInit, "comTcpSvr:jnSvSetInit() poller failed",
                  plat::lastSysError());
  }
  return set;
}

// Handles are collected under mu_ and closed only after it is released, since closeConnection
// takes leases; watched sockets are forgotten by the poller first.
ReadySet::~ReadySet() {
  std::vector<jint> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, w] : watched_) {
      (void)plat::pollerForget(poller_, w.socket);
      left.push_back(h);
    }
    watched_.clear();
    // Due connections were never armed, so they are only closed.
    left.insert(left.end(), due_.begin(), due_.end());
    due_.clear();
  }
  for (jint h : left) closeConnection(h, FailStep::kNone, nullptr, 0);
  plat::pollerClose(poller_);
  (void)plat::sockCleanup();
}

int ReadySet::add(jint connection) {
  Lease conn(handles(), connection, kConnection);
  if (!conn) return -1;
  TcpConn* rec = conn.as<TcpConn>();
  const plat::Socket s = core::connSocket(rec);
  if (!core::isSocket(s)) {
    // An accept that failed (most likely ended by the listener's term): the
    // failure has had its line; the record goes without another.
    rec->quietClose = 1;
    // A retire result above 0 means other calls are still inside the record and are woken; either
    // way the caller's handle now names nothing.
    if (conn.retire() > 0) core::interruptConn(rec);
    return kAddDropped;
  }
  core::clearFailure(rec);
  if (progressMs_ > 0) rec->timeout = progressMs_;
  if (core::tcpGatheredWhole(rec)) {
    // Nothing more need come, and the socket may stay quiet for good: due
    // at once, not watched.
    {
      std::lock_guard<std::mutex> g(mu_);
      try {
        due_.push_back(connection);
      } catch (const std::bad_alloc&) {
        core::tcpFail(rec, FailStep::kSetArm, "comTcpSvr:jnSvSetAdd() watch failed",
                      plat::lastSysError());
        return -1;
      }
    }
    (void)plat::pollerWake(poller_);
    return 0;
  }
  // mu_ is held through the arm, so onReady cannot act on the entry before a failed arm erases it.
  std::lock_guard<std::mutex> g(mu_);
  try {
    watch(connection, Watched{s, plat::tickCount(), 0, false, true});
  } catch (const std::bad_alloc&) {
    core::tcpFail(rec, FailStep::kSetArm, "comTcpSvr:jnSvSetAdd() watch failed",
                  plat::lastSysError());
    return -1;
  }
  // The key is the handle, which is how pollerWait's keys map back to connections in onReady.
  const int rc = plat::pollerArm(poller_, s, static_cast<std::uint64_t>(connection));
  if (rc != 0) {
    watched_.erase(connection);
    core::tcpFail(rec, FailStep::kSetArm, "comTcpSvr:jnSvSetAdd() watch failed", -rc);
    return -1;
  }
  return 0;
}

// Clearing armed under the lock keeps overLimit off this connection while its gather runs
// unlocked; a report with no entry or an unarmed one is dropped.
bool ReadySet::onReady(jint h, jint* out, int* count) {
  plat::Socket s;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = watched_.find(h);
    if (it == watched_.end() || !it->second.armed) return false;
    it->second.armed = false;
    s = it->second.socket;
  }
  Lease conn(handles(), h, kConnection);
  if (!conn) {
    // Closed behind the set's back: forgotten.
    std::lock_guard<std::mutex> g(mu_);
    watched_.erase(h);
    (void)plat::pollerForget(poller_, s);
    return false;
  }
  // tcpGather runs without mu_; the entry is looked up again afterwards, since inserts meanwhile
  // may have rehashed the map and invalidated the earlier iterator.
  const core::Gathered got = core::tcpGather(conn.as<TcpConn>());
  std::lock_guard<std::mutex> g(mu_);
  auto it = watched_.find(h);
  if (it == watched_.end()) return false;
  if (got == core::Gathered::kMore) {
    Watched& w = it->second;
    // firstByte is set once per frame, on the first gather that leaves it incomplete; the progress
    // limit counts from there.
    if (!w.gathering) {
      w.gathering = true;
      w.firstByte = plat::tickCount();
    }
    w.armed = true;
    // Re-armed, the connection stays in the set and nothing is reported for it.
    if (plat::pollerArm(poller_, s, static_cast<std::uint64_t>(h)) == 0) return false;
    // Not watched any more: handed over, so that the receive fails in
    // time or takes what comes, under the connection's watchdog.
  }
  // Any result but kMore reports the handle; its node is kept for reuse.
  unwatch(it);
  out[(*count)++] = h;
  return true;
}

// Example: idleMs_ 1000, added at tick 5000, nothing gathered; at tick 6100 since gives 1100 >
// 1000, so it is closed with 1100 as the line's number.
int ReadySet::overLimit(jint* out, int room) {
  struct Over {
    jint h;
    bool slow;
    int number;
  };
  // room never exceeds kWaitBatch here, since wait clamps it before passing what is left of it.
  Over over[kWaitBatch];
  int n = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = watched_.begin(); it != watched_.end() && n < room;) {
      const Watched& w = it->second;
      const bool idle =
          !w.gathering && idleMs_ > 0 && since(w.since) > static_cast<std::uint32_t>(idleMs_);
      const bool slow = w.gathering && progressMs_ > 0 &&
                        since(w.firstByte) > static_cast<std::uint32_t>(progressMs_);
      if (w.armed && (idle || slow)) {
        (void)plat::pollerForget(poller_, w.socket);
        over[n++] = {it->first, slow, static_cast<int>(since(slow ? w.firstByte : w.since))};
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    int number = over[i].number;
    if (over[i].slow) {
      Lease conn(handles(), over[i].h, kConnection);
      if (conn) {
        const TcpConn* rec = conn.as<TcpConn>();
        // A slow frame's line shows the bytes received instead of milliseconds, when the record
        // can still be leased.
        number = rec->gathered + rec->headTaken;
      }
    }
    closeConnection(over[i].h,
                    over[i].slow ? FailStep::kSetSlowFrameClosed : FailStep::kSetIdleClosed,
                    over[i].slow ? "comTcpSvr:jnSvSetWait() slow frame closed"
                                 : "comTcpSvr:jnSvSetWait() idle connection closed",
                    number);
    // Negated because closeConnection has retired the handle.
    out[i] = -over[i].h;
  }
  return n;
}

// An entry already present is overwritten; otherwise a spare node is reused, so a re-add usually
// allocates nothing.
void ReadySet::watch(jint connection, const Watched& w) {
  if (auto it = watched_.find(connection); it != watched_.end()) {
    it->second = w;
  } else if (!spare_.empty()) {
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = connection;
    node.mapped() = w;
    watched_.insert(std::move(node));
  } else {
    watched_.emplace(connection, w);
  }
}

void ReadySet::unwatch(std::unordered_map<jint, Watched>::iterator it) {
  auto node = watched_.extract(it);
  // The node is kept while spare_ has capacity left or holds fewer than kSpareMax; otherwise it is
  // freed with node.
  if (spare_.size() < spare_.capacity() || spare_.size() < kSpareMax) {
    try {
      spare_.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
      // The node goes: the next add allocates one.
    }
  }
}

// Oldest first; any beyond room stay for the next wait.
int ReadySet::takeDue(jint* out, int room) {
  std::lock_guard<std::mutex> g(mu_);
  const int n = static_cast<int>(due_.size()) < room ? static_cast<int>(due_.size()) : room;
  for (int i = 0; i < n; ++i) out[i] = due_[static_cast<std::size_t>(i)];
  due_.erase(due_.begin(), due_.begin() + n);
  return n;
}

int ReadySet::wait(jint* out, int room, int timeoutMs) {
  if (room > kWaitBatch) room = kWaitBatch;
  const bool limits = idleMs_ > 0 || progressMs_ > 0;
  const std::uint32_t start = plat::tickCount();
  std::uint64_t keys[kWaitBatch];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(wakeMu_);
      // ending_ is never cleared, while woken_ is consumed, so one wake ends one wait.
      if (ending_) return 0;
      if (woken_) {
        woken_ = false;
        return 0;
      }
    }
    // Due connections are reported before polling, and without a limit look.
    if (const int due = takeDue(out, room); due > 0) return due;
    // Example: timeoutMs 200 and 120 spent gives a chunk of 80; 250 spent gives 0, a poll that
    // does not block.
    int chunk = timeoutMs;
    if (timeoutMs >= 0) {
      const std::uint32_t spent = since(start);
      chunk =
          spent >= static_cast<std::uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
    }
    // With a limit set, an unbounded or long chunk is cut so the limits are looked at in time.
    if (limits && (chunk < 0 || chunk > kLimitLookMs)) chunk = kLimitLookMs;
    const int n = plat::pollerWait(poller_, keys, room, chunk);
    if (n < 0) {
      core::tcpFail(nullptr, FailStep::kSetWait, "comTcpSvr:jnSvSetWait() wait failed", -n);
      return -1;
    }
    int count = 0;
    for (int i = 0; i < n; ++i) onReady(static_cast<jint>(keys[i]), out, &count);
    // Limits are looked at only if room is left after the reports.
    if (limits && since(lastLook_) >= static_cast<std::uint32_t>(kLimitLookMs) && count < room) {
      const int over = overLimit(out + count, room - count);
      // A look that filled the room may have left connections over their
      // limit: the next wait looks again at once rather than a period later.
      if (over < room - count) lastLook_ = plat::tickCount();
      count += over;
    }
    if (count > 0) return count;
    // Otherwise (only re-arms, or time left) the loop waits again.
    if (timeoutMs >= 0 && since(start) >= static_cast<std::uint32_t>(timeoutMs)) return 0;
  }
}

// woken_ is set before the poller is woken, so the wait finds it when pollerWait returns and the
// loop comes round.
int ReadySet::wake() {
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    woken_ = true;
  }
  return plat::pollerWake(poller_) == 0 ? 0 : -1;
}

// Unlike woken_, ending_ stays set, so every later wait returns 0 at once.
void ReadySet::end() {
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    ending_ = true;
  }
  (void)plat::pollerWake(poller_);
}

}  // namespace zelk::svr
