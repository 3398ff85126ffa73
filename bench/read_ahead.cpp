// Prints what reading ahead would change in the frame receiver: receive
// calls per frame and time per frame, side by side, for the receive the core
// does (tcpRecvInto: the length, then the rest of the header and the payload
// straight into the caller's memory) and for a read-ahead receiver built
// here on the same platform calls (whatever has arrived goes into a buffer
// of the record's size, the rest is kept for the next frame, and the payload
// is copied out of it into the caller's memory). Two traffic shapes: a round
// trip (one frame in flight, answered by the core's send) and a stream of
// frames sent back to back. Figures only; nothing here is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/loopback_pair.h"
#include "core/tcp.h"
#include "platform/fault.h"

const char* const zelk::core::kErrorLogPath = "./benchError.log";

using namespace zelk::core;

namespace {

using Clock = std::chrono::steady_clock;

using zelk::bench::connectPair;
using zelk::bench::Pair;
// Both ends on one CPU, as bench_roundtrip does: a round trip is then two
// context switches and the calls themselves.
using zelk::bench::pinTo;

// The read-ahead receiver: a buffer of the record's size; bytes past the
// frame stay in it for the next one.
struct ReadAhead {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2 * (kFrameHeader + kRecvLimit));
  std::size_t start = 0, end = 0;
  long calls = 0;

  bool fill(plat::Socket s, std::size_t need) {
    if (end - start >= need) return true;
    if (buf.size() - start < need) {  // move what is kept to the front
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    while (end - start < need) {
      ++calls;
      int n = plat::sockRecv(s, buf.data() + end, static_cast<int>(buf.size() - end));
      if (n <= 0) return false;
      end += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One frame's payload into dest; its length, or -1.
  std::int32_t recv(plat::Socket s, std::uint8_t* dest) {
    if (!fill(s, kFrameHeader)) return -1;
    std::int32_t length;
    std::memcpy(&length, buf.data() + start, 4);
    if (length <= 0 || length > kRecvLimit) return -1;
    if (!fill(s, kFrameHeader + static_cast<std::size_t>(length))) return -1;
    std::memcpy(dest, buf.data() + start + kFrameHeader, static_cast<std::size_t>(length));
    start += kFrameHeader + static_cast<std::size_t>(length);
    if (start == end) start = end = 0;
    return length;
  }
};

struct Figures {
  double usPerFrame;
  double receivesPerFrame;
};

// Counts the receive calls tcpRecvInto makes through the platform layer:
// run with the fault seam compiled in (the test presets), else unknown.
long coreReceives() {
  using plat::fault::Call;
  return static_cast<long>(plat::fault::callCount(Call::sockRecv) +
                           plat::fault::callCount(Call::sockRecvPair));
}

// frames of `payload` bytes from a peer on the other end: round trips
// (answered by tcpSend) or a stream (sent back to back by a raw sender).
Figures run(bool readAhead, bool stream, int payload, int frames) {
  Pair p = connectPair();
  TcpConn* peer = newTcpConn();
  TcpConn* rec = newTcpConn();
  setConnSocket(peer, p.a);
  setConnSocket(rec, p.b);
  std::vector<std::uint8_t> dest(kRecvLimit);
  ReadAhead ahead;
  // The peer reads each 1-byte answer whole with plain receives (9 bytes),
  // counting its own calls, which the seam's count includes.
  long peerCalls = 0;
  std::thread sender([&] {
    pinTo(0);
    std::memset(framePayload(peer), 0x5A, static_cast<std::size_t>(payload));
    std::uint8_t answer[kFrameHeader + 1];
    for (int i = 0; i < frames; ++i) {
      if (tcpSendFrom(peer, framePayload(peer), payload) != 0) std::abort();
      for (int got = 0; !stream && got < static_cast<int>(sizeof answer);) {
        ++peerCalls;
        int n = plat::sockRecv(p.a, answer + got, static_cast<int>(sizeof answer) - got);
        if (n <= 0) std::abort();
        got += n;
      }
    }
  });
  pinTo(0);
  plat::fault::reset();
  auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::int32_t n;
    if (readAhead) {
      n = ahead.recv(connSocket(rec), dest.data());
    } else {
      bool kept = false;
      n = tcpRecvInto(rec, dest.data(), kRecvLimit, &kept);
    }
    if (n != payload) std::abort();
    if (!stream && tcpSendFrom(rec, dest.data(), 1) != 0) std::abort();
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / frames;
  sender.join();
  long calls = readAhead ? ahead.calls : coreReceives() - peerCalls;
  releaseTcp(peer);
  releaseTcp(rec);
  return {us, plat::fault::kEnabled || readAhead ? static_cast<double>(calls) / frames : -1};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = 5;
  if (plat::sockStartup() != 0) return 1;
  std::printf("frames per cell: %d; median of %d interleaved rounds\n", frames, rounds);
  std::printf("%-7s %-10s | %-26s | %-26s\n", "payload", "traffic", "two-step (tcpRecvInto)",
              "read-ahead (prototype)");
  std::printf("%-7s %-10s | %12s %13s | %12s %13s\n", "", "", "recv/frame", "us/frame",
              "recv/frame", "us/frame");
  for (int payload : {64, 4096}) {
    for (bool stream : {false, true}) {
      std::vector<Figures> two, ahead;
      for (int r = 0; r < rounds; ++r) {
        two.push_back(run(false, stream, payload, frames));
        ahead.push_back(run(true, stream, payload, frames));
      }
      auto median = [](std::vector<Figures> v) {
        std::sort(v.begin(), v.end(),
                  [](const Figures& a, const Figures& b) { return a.usPerFrame < b.usPerFrame; });
        return v[v.size() / 2];
      };
      Figures a = median(two), b = median(ahead);
      std::printf("%-7d %-10s | %12.2f %13.3f | %12.2f %13.3f\n", payload,
                  stream ? "stream" : "round trip", a.receivesPerFrame, a.usPerFrame,
                  b.receivesPerFrame, b.usPerFrame);
    }
  }
  return 0;
}
