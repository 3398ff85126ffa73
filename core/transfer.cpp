// Framed send and receive under the watchdog (core/watchdog.cpp).
#include <cstring>

#include "core/tcp.h"
#include "core/watchdog.h"

namespace zelk::core {

namespace {
// The most one send call is given, well inside an int.
constexpr std::uint32_t kSendChunkMax = 0x40000000;

// The number a failed receive logs: the socket error, or 0 when the peer
// closed the connection (a result of 0): no error lies behind that, and the
// thread's error number then still holds whatever an earlier call left.
int recvError(int n) { return n == 0 ? 0 : plat::lastSockError(); }
}  // namespace

int tcpSend(TcpConn* rec) {
  rec->frame[kFrameCompOffset] = static_cast<std::uint8_t>(rec->comp & kCompWireMask);
  // The header is read once: whatever it holds, nothing beyond the record's
  // own frame room ever goes out (callers keep within it; this holds even
  // when a caller breaks the one-thread-per-record rule).
  std::int32_t length = frameLength(rec);
  if (length < 0 || length > rec->recvLimit) {
    // The number is an error code like that of every other send failure.
    tcpFail(rec, FailStep::kSend, "comTcpFunc:tcpSend() failed", plat::kErrMsgSize);
    return -1;
  }
  std::uint32_t count = static_cast<std::uint32_t>(length) + kFrameHeader;
  const std::uint8_t* pos = rec->frame;
  bool failed = false;
  SocketUse use(rec);
  TcpWatch watch;
  setTimer(rec, &watch);
  while (count != 0) {
    int chunk = count > kSendChunkMax ? static_cast<int>(kSendChunkMax) : static_cast<int>(count);
    int n = plat::sockSend(transferSocket(&watch), pos, chunk);
    if (n <= 0) {
      tcpFail(rec, FailStep::kSend, "comTcpFunc:tcpSend() failed", plat::lastSockError());
      failed = true;
      break;
    }
    pos += n;
    count -= static_cast<std::uint32_t>(n);
  }
  killTimer(rec, &watch);
  return failed ? -1 : 0;
}

int tcpRecv(TcpConn* rec) {
  // The header bytes and the failure the wait for data met are this
  // receive's own, taken over as they were received; so is the start of a
  // frame a readiness set gathered (tcpGather), already in place.
  std::int32_t got = rec->gathered;
  rec->gathered = 0;
  if (got == 0) {
    setFrameLength(rec, 0);
    got = rec->headTaken;
    std::memcpy(rec->frame, rec->headBytes, static_cast<size_t>(got));
  }
  int headError = rec->headError;
  rec->headTaken = 0;
  rec->headError = 0;
  std::uint8_t* pos = rec->frame + got;
  bool failed = false;
  SocketUse use(rec);
  TcpWatch watch;
  setTimer(rec, &watch);
  // Header: the length's bytes asked per call, so at most 7 bytes of a frame
  // of at least 9 are taken and nothing of the next frame.
  while (got < kFrameLengthBytes) {
    int n = headError != 0 ? -1 : plat::sockRecv(transferSocket(&watch), pos, kFrameLengthBytes);
    if (n <= 0) {
      tcpFail(rec, FailStep::kRecvLength, "comTcpFunc:tcpRecv() failed to recv length",
              headError != 0 ? headError : recvError(n));
      failed = true;
      break;
    }
    pos += n;
    got += n;
  }
  if (!failed) {
    std::int32_t length = frameLength(rec);
    if (length <= 0 || length > rec->recvLimit) {
      tcpFail(rec, FailStep::kRecvLengthInvalid, "cpmTcpFunc:tcpRecv() invalid recvlen", length);
      failed = true;
    } else {
      std::int32_t left = length + kFrameHeader - got;
      while (left != 0) {
        int n = headError != 0 ? -1 : plat::sockRecv(transferSocket(&watch), pos, left);
        if (n <= 0) {
          tcpFail(rec, FailStep::kRecvData, "comTcpFunc:tcpRecv() failed to recv data",
                  headError != 0 ? headError : recvError(n));
          failed = true;
          break;
        }
        pos += n;
        left -= n;
      }
    }
  }
  killTimer(rec, &watch);
  if (failed) return -1;
  rec->comp = static_cast<std::int8_t>(rec->frame[kFrameCompOffset]);
  return 0;
}

}  // namespace zelk::core
