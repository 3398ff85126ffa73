// Prints frame round trips per second over loopback: through tcpSend/tcpRecv
// without a watchdog, with one armed (60 s), and a raw send/recv loop of the
// same bytes; and the cost of one setTimer + killTimer pair.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/loopback_pair.h"
#include "core/tcp.h"

const char* const zelk::core::kErrorLogPath = "./benchError.log";

using namespace zelk::core;

namespace {

using Clock = std::chrono::steady_clock;

// Ping-pong figures swing with where the scheduler puts the two threads. Both
// run on one CPU: a round trip is then two context switches and the calls
// themselves, the part the variants differ in, without cross-CPU wake-ups.
constexpr int kEchoCpu = 0;

using zelk::bench::connectPair;
using zelk::bench::Pair;
using zelk::bench::pinTo;

bool rawExact(plat::Socket s, std::uint8_t* buf, int len, bool sending) {
  int off = 0;
  while (off < len) {
    int n =
        sending ? plat::sockSend(s, buf + off, len - off) : plat::sockRecv(s, buf + off, len - off);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

double rawLoop(int payload, int iters) {
  Pair p = connectPair();
  int frame = kFrameHeader + payload;
  std::thread echo([&] {
    pinTo(kEchoCpu);
    std::vector<std::uint8_t> buf(frame);
    for (int i = 0; i < iters; ++i) {
      if (!rawExact(p.b, buf.data(), frame, false) || !rawExact(p.b, buf.data(), frame, true))
        break;
    }
  });
  std::vector<std::uint8_t> buf(frame, 0x5A);
  std::memcpy(buf.data(), &payload, 4);
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) {
    if (!rawExact(p.a, buf.data(), frame, true) || !rawExact(p.a, buf.data(), frame, false))
      std::abort();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  echo.join();
  (void)plat::sockClose(p.a);
  (void)plat::sockClose(p.b);
  return iters / secs;
}

double coreLoop(int payload, int iters, std::int32_t timeoutMs) {
  Pair p = connectPair();
  TcpConn* cli = newTcpConn();
  TcpConn* svr = newTcpConn();
  setConnSocket(cli, p.a);
  setConnSocket(svr, p.b);
  cli->timeout = timeoutMs;  // the server side never has a watchdog
  std::thread echo([&] {
    pinTo(kEchoCpu);
    for (int i = 0; i < iters; ++i) {
      if (tcpRecv(svr) != 0 || tcpSend(svr) != 0) break;
    }
  });
  std::memset(framePayload(cli), 0x5A, payload);
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) {
    setFrameLength(cli, payload);
    if (tcpSend(cli) != 0 || tcpRecv(cli) != 0) std::abort();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  echo.join();
  releaseTcp(cli);
  releaseTcp(svr);
  return iters / secs;
}

double timerPairNs(int iters) {
  TcpConn* rec = newTcpConn();
  rec->timeout = 60000;
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) {
    TcpWatch w;
    setTimer(rec, &w);
    killTimer(rec, &w);
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iters;
  releaseTcp(rec);
  return ns;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int iters = argc > 1 ? std::atoi(argv[1]) : 20000;
  pinTo(0);
  (void)plat::sockStartup();
  std::printf("frame round trips per second over loopback (median of 7 interleaved runs of %d)\n",
              iters);
  std::printf("%8s %14s %14s %14s %10s %10s\n", "payload", "raw loop", "core", "core+watchdog",
              "core/raw", "wd cost");
  for (int payload : {16, 1024, 65536}) {
    int n = payload >= 65536 ? iters / 4 : iters;
    // Interleaved runs, median of seven each, so a passing disturbance hits
    // all three alike and one lucky run does not decide.
    std::vector<double> raws, cores, wds;
    for (int r = 0; r < 7; ++r) {
      raws.push_back(rawLoop(payload, n));
      cores.push_back(coreLoop(payload, n, 0));
      wds.push_back(coreLoop(payload, n, 60000));
    }
    double raw = median(raws), core = median(cores), wd = median(wds);
    std::printf("%8d %14.0f %14.0f %14.0f %9.3fx %9.2f%%\n", payload, raw, core, wd, raw / core,
                100.0 * (core - wd) / core);
  }
  std::printf("setTimer + killTimer pair: %.0f ns\n", timerPairNs(200000));
  (void)plat::sockCleanup();
  return 0;
}
