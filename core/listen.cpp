// The listening endpoint: bind with retries, accept, wait for data, close.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/tcp.h"
#include "core/watchdog.h"

namespace zelk::core {

namespace {
constexpr std::size_t kBindLineRoom = 128;  // the bind failure's log line
// The tick of the last accept failure logged for running out of resources,
// and whether there was one: such lines are bounded to one per
// kAcceptExhaustedLogMs.
// A failure of another kind than the last one logged is said at once.
std::atomic<std::uint32_t> g_exhaustedLogged{0};
std::atomic<bool> g_exhaustedOnce{false};
std::atomic<int> g_exhaustedError{0};

bool exhaustedLineDue(int err) {
  std::uint32_t now = plat::tickCount();
  std::uint32_t last = g_exhaustedLogged.load();
  if (g_exhaustedOnce.load() && now - last < kAcceptExhaustedLogMs &&
      g_exhaustedError.load() == err) {
    return false;
  }
  // Of several threads failing at once, the one that moves the tick logs.
  if (!g_exhaustedLogged.compare_exchange_strong(last, now)) return false;
  g_exhaustedError.store(err);
  g_exhaustedOnce.store(true);
  return true;
}
}  // namespace

TcpConn* initSvTcp(std::int32_t port, std::uint32_t addrNet, int backlog) {
  TcpConn* rec = tcpSvInit();
  if (!rec) {
    tcpFail(nullptr, FailStep::kListenRecord, "comTcpApi:initSvTcp() tcpSvInit() failed",
            plat::lastSysError());
    return nullptr;
  }
  plat::Socket s = plat::sockCreate();
  setConnSocket(rec, s);
  if (s == plat::kNoSocket) {
    tcpFail(nullptr, FailStep::kListenSocket, "comtcpApi:initSvTcp() socket() failed",
            plat::lastSockError());
    freeTcpConn(rec);
    return nullptr;
  }
  rec->port = port;
  std::memset(&rec->addrBlock, 0, sizeof rec->addrBlock);
  rec->addrBlock.family = plat::kAfInet;
  rec->addrBlock.portNet = plat::hostToNet16(static_cast<std::uint16_t>(port & kPortMask));
  rec->addrBlock.addrNet = addrNet;  // 0: INADDR_ANY
  plat::sockPrepareListener(s);

  bool bound = false;
  int err = 0;
  for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
    if (plat::sockBind(s, &rec->addrBlock) == 0) {
      bound = true;
    } else {
      err = plat::lastSockError();
      plat::sleepMs(kBindPauseMs);
    }
  }
  if (!bound) {
    char msg[kBindLineRoom];
    std::snprintf(msg, sizeof msg, "comTcpApi:initSvTcp() bind() failed,portno(%d)", port);
    tcpFail(nullptr, FailStep::kBind, msg, err);
    tcpClose(s);
    freeTcpConn(rec);
    return nullptr;
  }
  if (plat::sockListen(s, backlog) != 0) {
    tcpFail(nullptr, FailStep::kListen, "comTcpApi:initSvTcp() listen() failed",
            plat::lastSockError());
    tcpClose(s);
    freeTcpConn(rec);
    return nullptr;
  }
  // A server that runs out of descriptors can still say so (acceptTcp).
  holdLogReserve();
  return rec;
}

plat::Socket acceptTcp(TcpConn* listener) {
  // The peer's address goes to a buffer of this call's own: an accept still
  // pending when the listener is released never writes into its record.
  plat::SockAddrIn peer{};
  plat::Socket s = plat::sockAccept(connSocket(listener), &peer);
  if (s == plat::kNoSocket) {
    int err = plat::lastSockError();
    if (plat::isOutOfResources(err)) {
      // Out of descriptors or buffers: the next accept would fail at once
      // again, and a caller that loops would spin. Said in the log at a
      // bounded rate (also while closing: it is no doing of a release),
      // and a short pause before the caller tries again. The failure is
      // the call's all the same.
      tcpFail(nullptr, FailStep::kAccept, "comTcpApi:acceptTcp() accept() failed", err,
              kErrorIsNumber, exhaustedLineDue(err));
      plat::sleepMs(kAcceptBackoffMs);
    } else {
      // Not logged only when this listener is being ended (jnSvTerm sets
      // the closing flag, then ends the record, then wakes the accept): the
      // failure is of its doing. The release of any other record leaves
      // this listener's failures worth their line. The failure is the
      // call's all the same.
      tcpFail(nullptr, FailStep::kAccept, "comTcpApi:acceptTcp() accept() failed", err,
              kErrorIsNumber, !(closingFlag() && recordEnded(listener)));
    }
  }
  return s;
}

int tcpSelect(TcpConn* conn) {
  // What an earlier wait took, or a frame kept, is still there for the receive.
  if (conn->headTaken > 0 || conn->headError != 0 || keptFrame(conn) > 0) return 0;
  int taken = 0;
  int recvError = 0;
  int rc = plat::sockWaitData(connSocket(conn), conn->headBytes, sizeof conn->headBytes, &taken,
                              &recvError);
  if (rc == plat::kWaitRegisterFailed) {
    tcpFail(conn, FailStep::kSelectRegister, "comTcpFunc:tcpSelect() WSAEventSelect() failed",
            plat::lastSockError());
    return -1;
  }
  if (rc != 0) {
    tcpFail(conn, FailStep::kSelectWait, "comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed",
            plat::lastSockError());
    return -1;
  }
  conn->headTaken = taken;
  conn->headError = recvError;
  return 0;
}

int closeSvTcp(TcpConn* conn) {
  if (!conn) return 0;
  plat::Socket s = connSocket(conn);
  if (!isSocket(s) && conn->quietClose != 0) return 0;
  if (!isSocket(s)) s = plat::kNoSocket;  // keep off descriptor 0
  if (plat::sockShutdownSend(s) != 0) {
    int err = plat::lastSockError();
    if (err != plat::kErrNotConn)
      tcpFail(conn, FailStep::kShutdown, "comTcpApi:closeSvTcp() shutdown() failed", err);
  }
  tcpClose(s);
  setConnSocket(conn, plat::kNoSocket);
  return 0;
}

}  // namespace zelk::core
