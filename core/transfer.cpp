// Framed send and receive, and the watchdog that aborts a transfer that runs
// past its record's time limit.
//
// The watchdog's timer callback runs on the platform's timer thread while the
// record's owner is blocked in a socket call. Three rules keep the two apart:
//  - the callback finds its record through a token (slot + generation) under
//    the watchdog lock, so a late firing after killTimer touches nothing;
//  - it aborts only while the operation is still armed (killTimer disarms
//    under the same lock), so a socket is never aborted after its operation
//    returned;
//  - it never releases the socket: it wakes the blocked call, marks the
//    record's socket -1 and leaves the handle to the owner, who closes it in
//    killTimer. A number that another thread might be about to use is thus
//    never freed behind its back.
#include <cstring>
#include <mutex>
#include <vector>

#include "core/tcp.h"
#include "core/watchdog.h"

namespace {

struct Slot {
  TcpConn* rec = nullptr;
  std::uint16_t gen = 1;
};

std::mutex g_wdLock;
std::vector<Slot> g_slots;  // never shrinks: a stale token indexes safely
std::vector<std::uint32_t> g_freeSlots;

// Token: slot index + 1 in the low 16 bits, generation in the high 16. Never 0.
std::uint32_t claimSlot(TcpConn* rec) {
  std::uint32_t idx;
  if (!g_freeSlots.empty()) {
    idx = g_freeSlots.back();
    g_freeSlots.pop_back();
  } else {
    if (g_slots.size() >= 0xFFFF) return 0;
    idx = static_cast<std::uint32_t>(g_slots.size());
    g_slots.emplace_back();
  }
  g_slots[idx].rec = rec;
  return (idx + 1) | (static_cast<std::uint32_t>(g_slots[idx].gen) << 16);
}

TcpConn* slotRecord(std::uint32_t token) {
  std::uint32_t idx = (token & 0xFFFF);
  if (idx == 0 || idx > g_slots.size()) return nullptr;
  const Slot& s = g_slots[idx - 1];
  if (s.gen != (token >> 16) || !s.rec) return nullptr;
  return s.rec;
}

void dropSlot(std::uint32_t token) {
  std::uint32_t idx = (token & 0xFFFF);
  if (idx == 0 || idx > g_slots.size()) return;
  Slot& s = g_slots[idx - 1];
  if (s.gen != (token >> 16)) return;
  s.rec = nullptr;
  if (++s.gen == 0) s.gen = 1;
  g_freeSlots.push_back(idx - 1);
}

// Closes a socket the watchdog aborted; its linger is already 0, so the peer
// sees the connection reset.
void closeAborted(plat::Socket s) {
  if (s != 0 && s != plat::kNoSocket) (void)plat::sockClose(s);
}

// The socket a transfer uses. A record that never had one holds 0, which
// must never reach the system: descriptor 0 is the process's standard input.
plat::Socket transferSocket(const TcpConn* rec) {
  plat::Socket s = connSocket(rec);
  return s == 0 ? plat::kNoSocket : s;
}

}  // namespace

std::mutex& watchdogLock() { return g_wdLock; }

void interruptConn(TcpConn* rec) {
  // Under the watchdog lock: a socket the watchdog has just aborted is no
  // longer the record's, and its owner may already have closed it.
  std::lock_guard lock(g_wdLock);
  plat::Socket s = connSocket(rec);
  if (s != plat::kNoSocket && s != 0) plat::sockInterrupt(s);
}

void reapAborted(TcpConn* rec) {
  plat::Socket s;
  {
    std::lock_guard lock(g_wdLock);
    s = rec->abortedSocket;
    rec->abortedSocket = 0;
  }
  closeAborted(s);
}

int setTimer(TcpConn* rec) {
  if (rec->timeout == 0) return 0;
  unsigned id;
  {
    // Held across timerSet so that a firing, which takes this lock, always
    // finds the timer id stored.
    std::lock_guard lock(g_wdLock);
    rec->startTick = plat::tickCount();
    rec->wdToken = claimSlot(rec);
    id = rec->wdToken
             ? plat::timerSet(static_cast<std::uint32_t>(rec->timeout), timeExit, rec->wdToken)
             : 0;
    rec->timerId = id;
    if (id == 0 && rec->wdToken) {
      dropSlot(rec->wdToken);
      rec->wdToken = 0;
    }
  }
  if (id == 0) tcpError("comTcpFunc:setTimer() timeSetEvent() failed", plat::lastSysError());
  return 0;
}

int killTimer(TcpConn* rec) {
  unsigned id;
  plat::Socket aborted;
  {
    std::lock_guard lock(g_wdLock);
    id = rec->timerId;
    rec->timerId = 0;
    if (rec->wdToken) {
      dropSlot(rec->wdToken);
      rec->wdToken = 0;
    }
    aborted = rec->abortedSocket;
    rec->abortedSocket = 0;
  }
  if (id != 0) plat::timerKill(id);
  closeAborted(aborted);
  return 0;
}

void PLAT_TIMERCALL timeExit(unsigned id, unsigned, std::uintptr_t user, std::uintptr_t,
                             std::uintptr_t) {
  unsigned kill = 0;
  {
    std::lock_guard lock(g_wdLock);
    TcpConn* rec = slotRecord(static_cast<std::uint32_t>(user));
    if (!rec || rec->timerId != id) return;  // disarmed meanwhile: nothing to do
    std::uint32_t now = plat::tickCount();
    std::uint32_t deadline = rec->startTick + static_cast<std::uint32_t>(rec->timeout);
    // Compared as a signed difference, so the 49-day wrap of the tick count
    // never makes a deadline look passed.
    std::int32_t early = static_cast<std::int32_t>(now + 1 - deadline);
    if (early < 0) {
      tcpError("comTcpFunc:timeExit() rem-time", static_cast<std::int32_t>(now - deadline));
      return;
    }
    kill = rec->timerId;
    rec->timerId = 0;
    dropSlot(rec->wdToken);
    rec->wdToken = 0;
    plat::Socket s = transferSocket(rec);
    if (s != plat::kNoSocket) {
      tcpError("comTcpFunc:timeExit() time-out process", static_cast<int>(s));
      plat::sockSetLinger(s, 1, 0);
      plat::sockInterrupt(s);
      rec->abortedSocket = s;
      setConnSocket(rec, plat::kNoSocket);
    }
  }
  if (kill != 0) plat::timerKill(kill);
}

int tcpSend(TcpConn* rec) {
  rec->frame[4] = static_cast<std::uint8_t>(rec->comp & 0xFF);
  // The header is read once: whatever it holds, nothing beyond the record's
  // own frame room ever goes out (callers keep within it; this holds even
  // when a caller breaks the one-thread-per-record rule).
  std::int32_t length = frameLength(rec);
  if (length < 0 || length > rec->recvLimit) {
    tcpError("comTcpFunc:tcpSend() failed", length);
    return -1;
  }
  std::uint32_t count = static_cast<std::uint32_t>(length) + kFrameHeader;
  const std::uint8_t* pos = rec->frame;
  bool failed = false;
  setTimer(rec);
  while (count != 0) {
    int chunk = count > 0x40000000u ? 0x40000000 : static_cast<int>(count);
    int n = plat::sockSend(transferSocket(rec), pos, chunk);
    if (n <= 0) {
      tcpError("comTcpFunc:tcpSend() failed", plat::lastSockError());
      failed = true;
      break;
    }
    pos += n;
    count -= static_cast<std::uint32_t>(n);
  }
  killTimer(rec);
  return failed ? -1 : 0;
}

int tcpRecv(TcpConn* rec) {
  setFrameLength(rec, 0);
  std::uint8_t* pos = rec->frame;
  std::int32_t got = 0;
  bool failed = false;
  setTimer(rec);
  // Header: 4 bytes asked per call, so at most 7 bytes of a frame of at least
  // 9 are taken and nothing of the next frame.
  while (got < 4) {
    int n = plat::sockRecv(transferSocket(rec), pos, 4);
    if (n <= 0) {
      tcpError("comTcpFunc:tcpRecv() failed to recv length", plat::lastSockError());
      failed = true;
      break;
    }
    pos += n;
    got += n;
  }
  if (!failed) {
    std::int32_t length = frameLength(rec);
    if (length <= 0 || length > rec->recvLimit) {
      tcpError("cpmTcpFunc:tcpRecv() invalid recvlen", length);
      failed = true;
    } else {
      std::int32_t left = length + kFrameHeader - got;
      while (left != 0) {
        int n = plat::sockRecv(transferSocket(rec), pos, left);
        if (n <= 0) {
          tcpError("comTcpFunc:tcpRecv() failed to recv data", plat::lastSockError());
          failed = true;
          break;
        }
        pos += n;
        left -= n;
      }
    }
  }
  killTimer(rec);
  if (failed) return -1;
  rec->comp = static_cast<std::int8_t>(rec->frame[4]);
  return 0;
}
