// Framed send and receive under the watchdog (core/watchdog.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/tcp.h"
#include "core/watchdog.h"

namespace zelk::core {

namespace {
// The number a failed receive logs: the socket error, or 0 when the peer
// closed the connection (a result of 0): no error lies behind that, and the
// thread's error number then still holds whatever an earlier call left.
int recvError(int n) { return n == 0 ? 0 : plat::lastSockError(); }

// Two parts of one transfer: the first moved before the second. A transfer
// whose parts are adjacent in memory is one part, and goes through the
// one-buffer calls as every frame did before there were two.
struct Parts {
  std::uint8_t* first;
  int firstLeft;
  std::uint8_t* second;
  int secondLeft;

  [[nodiscard]] bool done() const { return firstLeft == 0 && secondLeft == 0; }
  void advance(int n) {
    const int a = std::min(n, firstLeft);
    first += a;
    firstLeft -= a;
    second += n - a;
    secondLeft -= n - a;
  }
};

int sendParts(plat::Socket s, const Parts& p) {
  if (p.secondLeft == 0) return plat::sockSend(s, p.first, p.firstLeft);
  if (p.firstLeft == 0) return plat::sockSend(s, p.second, p.secondLeft);
  return plat::sockSendPair(s, p.first, p.firstLeft, p.second, p.secondLeft);
}

int recvParts(plat::Socket s, const Parts& p) {
  if (p.secondLeft == 0) return plat::sockRecv(s, p.first, p.firstLeft);
  if (p.firstLeft == 0) return plat::sockRecv(s, p.second, p.secondLeft);
  return plat::sockRecvPair(s, p.first, p.firstLeft, p.second, p.secondLeft);
}

std::atomic_ref<std::int32_t> kept(TcpConn* rec) { return std::atomic_ref(rec->keptLength); }
}  // namespace

std::int32_t keptFrame(const TcpConn* rec) {
  return kept(const_cast<TcpConn*>(rec)).load(std::memory_order_relaxed);
}

void dropKeptFrame(TcpConn* rec) { kept(rec).store(0, std::memory_order_relaxed); }

int tcpSend(TcpConn* rec) { return tcpSendFrom(rec, framePayload(rec), frameLength(rec)); }

int tcpSendFrom(TcpConn* rec, const std::uint8_t* payload, std::int32_t length) {
  rec->frame[kFrameCompOffset] = static_cast<std::uint8_t>(rec->comp & kCompWireMask);
  // The length is read once: whatever it is, nothing beyond the record's own
  // frame room ever goes out (callers keep within it; this holds even when a
  // caller breaks the one-thread-per-record rule).
  if (length < 0 || length > rec->recvLimit) {
    // The number is an error code like that of every other send failure.
    tcpFail(rec, FailStep::kSend, "comTcpFunc:tcpSend() failed", plat::kErrMsgSize);
    return -1;
  }
  setFrameLength(rec, length);
  Parts p{rec->frame, kFrameHeader, const_cast<std::uint8_t*>(payload), length};
  if (payload == framePayload(rec)) p = Parts{rec->frame, kFrameHeader + length, nullptr, 0};
  bool failed = false;
  SocketUse use(rec);
  TcpWatch watch;
  setTimer(rec, &watch);
  while (!p.done()) {
    int n = sendParts(transferSocket(&watch), p);
    if (n <= 0) {
      tcpFail(rec, FailStep::kSend, "comTcpFunc:tcpSend() failed", plat::lastSockError());
      failed = true;
      break;
    }
    p.advance(n);
  }
  killTimer(rec, &watch);
  return failed ? -1 : 0;
}

int tcpRecv(TcpConn* rec) {
  bool keptNow = false;
  return tcpRecvInto(rec, framePayload(rec), rec->recvLimit, &keptNow) < 0 ? -1 : 0;
}

std::int32_t tcpRecvInto(TcpConn* rec, std::uint8_t* dest, std::int32_t room, bool* keptNow) {
  *keptNow = false;
  const std::int32_t keptLength = keptFrame(rec);
  // A kept frame that still does not fit: nothing to do with the socket.
  if (keptLength > 0 && keptLength > room) {
    *keptNow = true;
    return keptLength;
  }
  std::int32_t got = 0;
  int headError = 0;
  // What a readiness set gathered (tcpGather): the frame's start in the
  // record, the length among it; a failure the gathering met waits in
  // headError. A frame too long for room stays gathered for the next receive.
  if (rec->gathered > 0) {
    got = rec->gathered;
    const std::int32_t gatheredLength = frameLength(rec);
    if (gatheredLength > room && gatheredLength <= rec->recvLimit) {
      *keptNow = true;
      return gatheredLength;
    }
    rec->gathered = 0;
    headError = rec->headError;
  } else if (keptLength > 0) {
    // Its length arrived with an earlier receive; the rest follows now.
    setFrameLength(rec, keptLength);
    got = kFrameLengthBytes;
  } else {
    setFrameLength(rec, 0);
    // The header bytes and the failure the wait for data met are this
    // receive's own, taken over as they were received.
    got = rec->headTaken;
    std::memcpy(rec->frame, rec->headBytes, static_cast<size_t>(got));
    headError = rec->headError;
  }
  dropKeptFrame(rec);
  rec->headTaken = 0;
  rec->headError = 0;
  std::uint8_t* pos = rec->frame + got;
  bool failed = false;
  std::int32_t length = 0;
  SocketUse use(rec);
  TcpWatch watch;
  setTimer(rec, &watch);
  // Header: no more than the length's missing bytes asked per call, so
  // nothing after the length is taken before it is known to fit.
  while (got < kFrameLengthBytes) {
    int n =
        headError != 0 ? -1 : plat::sockRecv(transferSocket(&watch), pos, kFrameLengthBytes - got);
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
    length = frameLength(rec);
    if (length <= 0 || length > rec->recvLimit) {
      tcpFail(rec, FailStep::kRecvLengthInvalid, "cpmTcpFunc:tcpRecv() invalid recvlen", length);
      failed = true;
    } else if (length > room) {
      kept(rec).store(length, std::memory_order_relaxed);
      *keptNow = true;
    } else {
      // The rest of the header into the record, the payload to dest. Payload
      // bytes a readiness set gathered into the record go to dest first.
      Parts p{pos, kFrameHeader - got, dest, length};
      if (got > kFrameHeader) {
        const std::int32_t had = got - kFrameHeader;
        if (dest != framePayload(rec))
          std::memcpy(dest, framePayload(rec), static_cast<size_t>(had));
        p = Parts{dest + had, length - had, nullptr, 0};
      } else if (dest == pos + (kFrameHeader - got)) {
        p = Parts{pos, kFrameHeader - got + length, nullptr, 0};
      }
      while (!p.done()) {
        int n = headError != 0 ? -1 : recvParts(transferSocket(&watch), p);
        if (n <= 0) {
          tcpFail(rec, FailStep::kRecvData, "comTcpFunc:tcpRecv() failed to recv data",
                  headError != 0 ? headError : recvError(n));
          failed = true;
          break;
        }
        p.advance(n);
      }
    }
  }
  killTimer(rec, &watch);
  if (failed) return -1;
  if (!*keptNow) rec->comp = static_cast<std::int8_t>(rec->frame[kFrameCompOffset]);
  return length;
}

}  // namespace zelk::core
