// Connection records, the process-wide state, and closing sockets.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/host_cache.h"
#include "core/tcp.h"
#include "platform/fault.h"

namespace zelk::core {

namespace {
std::atomic<int> g_closing{0};
}

int closingFlag() { return g_closing.load(std::memory_order_acquire); }
void setClosingFlag() { g_closing.store(1, std::memory_order_release); }

std::int32_t frameLength(const TcpConn* rec) {
  std::int32_t v;
  std::memcpy(&v, rec->frame, sizeof v);
  return v;
}

std::int32_t receivedLength(const TcpConn* rec) {
  std::int32_t n = frameLength(rec);
  return n > 0 && n <= rec->recvLimit ? n : 0;
}

void setFrameLength(TcpConn* rec, std::int32_t length) {
  std::memcpy(rec->frame, &length, sizeof length);
}

// Sequentially consistent, not acquire/release: the close/use handshake
// (SocketUse, core/watchdog.cpp) stores one variable and loads the other
// on both sides, which only a single total order makes safe.
plat::Socket connSocket(const TcpConn* rec) {
  return std::atomic_ref<plat::Socket>(const_cast<plat::Socket&>(rec->socket))
      .load(std::memory_order_seq_cst);
}

void setConnSocket(TcpConn* rec, plat::Socket s) {
  std::atomic_ref<plat::Socket>(rec->socket).store(s, std::memory_order_seq_cst);
}

namespace {
// One zero-filled block: the record, then its frame room.
TcpConn* allocRecord(size_t frameRoom) {
  if (plat::fault::hit(plat::fault::Call::alloc, nullptr)) return nullptr;
  void* block = std::calloc(1, sizeof(TcpConn) + frameRoom);
  if (!block) return nullptr;
  return new (block) TcpConn{};
}
}  // namespace

TcpConn* newTcpConn() {
  {
    std::lock_guard lock(hostCacheLock());
    std::memset(&hostCache, 0, sizeof hostCache);
  }
  TcpConn* rec = allocRecord(kFrameHeader + kRecvLimit);
  if (!rec) return nullptr;
  rec->frame = reinterpret_cast<std::uint8_t*>(rec) + sizeof(TcpConn);
  rec->recvLimit = kRecvLimit;
  return rec;
}

TcpConn* tcpSvInit() { return allocRecord(kFrameHeader); }

void freeTcpConn(TcpConn* rec) {
  if (!rec) return;
  rec->~TcpConn();
  std::free(rec);
}

int releaseTcp(TcpConn* rec) {
  setClosingFlag();
  if (!rec) return 0;
  plat::Socket s = connSocket(rec);
  if (s != plat::kNoSocket) {
    tcpClose(s);
    setConnSocket(rec, plat::kNoSocket);
  }
  // A socket taken out of the record and not yet closed: no call is left.
  plat::Socket parked = std::atomic_ref(rec->abortedSocket).exchange(0);
  if (isSocket(parked)) (void)plat::sockClose(parked);
  freeTcpConn(rec);
  return 0;
}

int tcpClose(plat::Socket s) {
  if (!isSocket(s)) return 0;
  plat::sockSetLinger(s, 1, kCloseLingerSec);
  if (plat::sockClose(s) != 0) {
    tcpFail(nullptr, FailStep::kCloseSocket, "tcpcomFunc: tcpClose.closesocket() failed",
            plat::lastSockError());
    return -1;
  }
  return 0;
}

}  // namespace zelk::core
