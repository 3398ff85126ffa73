// The outbound connection: name resolution through the host cache, and
// connecting with seven attempts under one watchdog.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/host_cache.h"
#include "core/tcp.h"
#include "core/watchdog.h"

namespace zelk::core {

namespace {
std::atomic<ResolveFn> g_resolver{nullptr};
std::atomic<std::uint32_t> g_pauseMs{kConnectPauseMs};
constexpr std::uint32_t kMsPerSecond = 1000;
// Room for the log lines built here; none of them is ever cut.
constexpr std::size_t kHostLineRoom = 128;
constexpr std::size_t kRetryLineRoom = 64;
constexpr std::size_t kFailLineRoom = 160;
}  // namespace

void setResolver(ResolveFn fn) { g_resolver.store(fn); }
void setConnectPauseMs(std::uint32_t ms) { g_pauseMs.store(ms); }

int getAddr(TcpConn* rec, const char* name) {
  std::memset(rec->hostName, 0, sizeof rec->hostName);
  std::strncpy(rec->hostName, name, kHostNameMax);
  // An empty name would match the first free cache entry (address 0) or,
  // with some resolvers, the local host: neither is a server anyone named.
  if (rec->hostName[0] == '\0') return -1;
  if (findHost(rec) == 0) return 0;
  // The resolver runs outside the lock: a slow lookup holds up nobody else.
  ResolveFn resolve = g_resolver.load();
  std::uint32_t addr = 0;
  int err = (resolve ? resolve : plat::resolveIPv4)(rec->hostName, &addr);
  if (err != 0) {
    char msg[kHostLineRoom];
    std::snprintf(msg, sizeof msg, "comTcpApi:getAddr() invalid host name(%s)", rec->hostName);
    tcpFail(rec, FailStep::kResolve, msg, err);
    return -1;
  }
  rec->address = addr;
  addHost(rec);
  return 0;
}

std::int32_t connectTimeoutMs(std::int32_t seconds) {
  std::int32_t ms = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * kMsPerSecond);
  return ms < kConnectMinimumMs ? kConnectDefaultMs : ms;
}

int connectTcp(TcpConn* rec, std::int32_t port, std::int32_t seconds) {
  rec->port = port;
  rec->timeout = connectTimeoutMs(seconds);
  return tcpConnect(rec);
}

int tcpConnect(TcpConn* rec) {
  std::memset(&rec->addrBlock, 0, sizeof rec->addrBlock);
  rec->addrBlock.family = plat::kAfInet;
  rec->addrBlock.portNet = plat::hostToNet16(static_cast<std::uint16_t>(rec->port & kPortMask));
  rec->addrBlock.addrNet = rec->address;

  bool connected = false;
  SocketUse use(rec);
  TcpWatch watch;
  setTimer(rec, &watch);
  // A close or the record's end from another thread stops the attempts at
  // once: no socket is made or stored after it, and the pause ends. A record
  // that was ended before this began is never connected.
  bool closed = recordEnded(rec);
  // A socket a close parked for a call that is still on its way out (woken)
  // is closed by that call in a moment: a new one waits for the place.
  if (!closed && !waitUnparked(&watch, g_pauseMs.load())) closed = true;
  closed = closed || closedSince(&watch);
  for (int attempt = 0; attempt < kConnectAttempts && !connected && !closed; ++attempt) {
    plat::Socket s = plat::sockCreate();
    int err = s == plat::kNoSocket ? plat::lastSockError() : 0;
    {
      // The watchdog and a close read the record's socket under this lock.
      std::lock_guard lock(watchdogLock());
      closed = closedSince(&watch);
      if (!closed) {
        // Whatever an earlier connection's receive kept is not this one's.
        dropKeptFrame(rec);
        setConnSocket(rec, s);
      }
    }
    if (closed) {
      // Closed before the socket reached the record: it was never anyone's
      // but this call's.
      if (s != plat::kNoSocket) (void)plat::sockClose(s);
      break;
    }
    if (s == plat::kNoSocket) {
      tcpFail(rec, FailStep::kConnectSocket, "comTcpFunc:tcpConnect() socket() failed", err);
    } else if (plat::sockConnect(s, &rec->addrBlock) == 0) {
      // Disarm before anything else: a connection that is made is never
      // aborted afterwards. If the watchdog or a close got there first, the
      // attempt counts as failed like any other it interrupted.
      err = plat::lastSockError();
      killTimer(rec, &watch);
      if (connSocket(rec) == s) {
        connected = true;
        break;
      }
    } else {
      err = plat::lastSockError();
    }
    // Take the socket back from the record under the lock: either it is
    // still ours to close, or the watchdog or a close has taken it and its
    // close falls to reapAborted. Never both.
    plat::Socket mine;
    {
      std::lock_guard lock(watchdogLock());
      mine = connSocket(rec);
      setConnSocket(rec, plat::kNoSocket);
    }
    char msg[kRetryLineRoom];
    std::snprintf(msg, sizeof msg, "comTcpFunc:tcpConnect(%d) retry", static_cast<int>(mine));
    tcpFail(rec, FailStep::kConnectRetry, msg, err);
    if (mine != plat::kNoSocket) tcpClose(mine);
    reapAborted(rec);
    // Still parked: the watchdog's firing may still be using the socket it
    // aborted. Stopping the timer waits for that firing to end and closes
    // the socket; the remaining attempts run unguarded, as after any abort.
    if (std::atomic_ref(rec->abortedSocket).load() != 0) killTimer(rec, &watch);
    // A socket still parked now is in use by another call on this record
    // (made against the one-thread rule): no new socket until it is closed,
    // so at most one is ever parked.
    if (std::atomic_ref(rec->abortedSocket).load() != 0) break;
    if (pauseUnlessClosed(&watch, g_pauseMs.load())) closed = true;
  }
  int result = 0;
  if (!connected) {
    char msg[kFailLineRoom];
    std::snprintf(msg, sizeof msg, "comTcpFunc:tcpConnect(%s, %d) failed", rec->hostName,
                  rec->port);
    tcpFail(rec, FailStep::kConnectFailed, msg, -1);
    result = -1;
  }
  killTimer(rec, &watch);
  return result;
}

// closeClTcp is with the watchdog (watchdog.cpp): it takes the socket out of
// the record under the watchdog lock.

}  // namespace zelk::core
