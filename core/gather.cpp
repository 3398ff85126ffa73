// Gathering a frame piece by piece as a readiness set reports its socket, so
// that the receive that follows never waits for a slow peer.
#include <cstring>

#include "core/tcp.h"
#include "core/watchdog.h"

namespace zelk::core {

namespace {
// What a receive that failed or met the peer's close keeps for the receive
// that reports it: the error, or nothing for a close (the next receive
// meets it again).
Gathered ended(TcpConn* conn, int n) {
  if (n < 0) {
    int err = plat::lastSockError();
    conn->headError = err != 0 ? err : plat::kErrNotConn;
  }
  return Gathered::kEnded;
}
}  // namespace

Gathered tcpGather(TcpConn* conn, int* took) {
  if (took) *took = 0;
  if (conn->headError != 0) return Gathered::kEnded;
  // A frame an earlier receive kept (too long for its room): its length is
  // known, the rest is gathered after it.
  if (conn->gathered == 0 && keptFrame(conn) > 0) {
    setFrameLength(conn, keptFrame(conn));
    dropKeptFrame(conn);
    conn->gathered = kFrameLengthBytes;
  }
  SocketUse use(conn);
  const plat::Socket s = transferSocket(conn);
  bool first = true;  // the receive the readiness report vouches for
  for (;;) {
    std::uint8_t* into;
    int want;
    if (conn->gathered == 0) {
      // The length field, into the same place a wait for data uses.
      into = conn->headBytes + conn->headTaken;
      want = kFrameLengthBytes - conn->headTaken;
    } else {
      const std::int32_t length = frameLength(conn);
      if (length <= 0 || length > conn->recvLimit)
        return Gathered::kWhole;  // refused by the receive
      want = length + kFrameHeader - conn->gathered;
      if (want == 0) return Gathered::kWhole;
      into = conn->frame + conn->gathered;
    }
    const int n = first ? plat::sockRecv(s, into, want) : plat::sockRecvNow(s, into, want);
    first = false;
    if (n == plat::kRecvNothing) return Gathered::kMore;
    if (n <= 0) return ended(conn, n);
    if (took) *took += n;
    if (conn->gathered == 0) {
      conn->headTaken += n;
      if (conn->headTaken < kFrameLengthBytes) continue;
      std::memcpy(conn->frame, conn->headBytes, kFrameLengthBytes);
      conn->gathered = kFrameLengthBytes;
      conn->headTaken = 0;
    } else {
      conn->gathered += n;
    }
  }
}

}  // namespace zelk::core
