// The watchdog: a record's time limit aborts a blocked receive, send or
// connection attempt; a finished operation is never aborted; a limit of 0
// arms nothing.
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace zelk::core;

namespace {

std::uint32_t loopbackAddr() {
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  std::uint32_t v;
  std::memcpy(&v, ip, 4);
  return v;
}

using zt::messages;

std::string timeoutLine(plat::Socket s) {
  return "comTcpFunc:timeExit() time-out process(" + std::to_string(s) + ")";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A client record connected to a loopback listener, and the accepted peer;
// the given time limit is set directly (connectTcp's 30-second floor is not
// in the way) once the connection is made: the cases are about the
// operations after it, and an emulated machine under load may take longer
// than a short limit to connect.
struct Guarded {
  zt::Listener server;
  TcpConn* rec = newTcpConn();
  plat::Socket peer = plat::kNoSocket;
  explicit Guarded(std::int32_t timeoutMs) {
    zt::removeLog();
    rec->address = loopbackAddr();
    rec->port = server.port;
    rec->timeout = 0;
    EXPECT_EQ(tcpConnect(rec), 0);
    peer = plat::sockAccept(server.s, nullptr);
    EXPECT_NE(peer, plat::kNoSocket);
    rec->timeout = timeoutMs;
  }
  ~Guarded() {
    releaseTcp(rec);
    if (peer != plat::kNoSocket) (void)plat::sockClose(peer);
  }
};

TEST(Watchdog, AbortsABlockedReceiveAndTheNextSendFails) {
  Guarded g(300);
  g.rec->comp = 77;
  plat::Socket s = connSocket(g.rec);
  ASSERT_GT(s, 0);

  EXPECT_EQ(tcpRecv(g.rec), -1);  // nothing ever comes
  EXPECT_EQ(connSocket(g.rec), plat::kNoSocket);
  EXPECT_EQ(g.rec->comp, 77);
  EXPECT_EQ(armedWatchCount(), 0u);
  auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], timeoutLine(s));
  EXPECT_TRUE(startsWith(lines[1], "comTcpFunc:tcpRecv() failed to recv length(")) << lines[1];

  // The abort resets the connection: the peer gets an error, not an orderly
  // end. (wine turns an abortive close into an orderly one; there the peer
  // only sees the connection end.)
  char c;
#if defined(_WIN32)
  EXPECT_LE(plat::sockRecv(g.peer, &c, 1), 0);
#else
  EXPECT_EQ(plat::sockRecv(g.peer, &c, 1), -1);
#endif

  std::memcpy(framePayload(g.rec), "late", 4);
  setFrameLength(g.rec, 4);
  EXPECT_EQ(tcpSend(g.rec), -1);
  lines = messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(startsWith(lines[2], "comTcpFunc:tcpSend() failed(")) << lines[2];
}

TEST(Watchdog, AbortsASendBlockedOnAFullConnection) {
  Guarded g(500);
  plat::Socket s = connSocket(g.rec);
  std::memset(framePayload(g.rec), 'x', kSendLimit);
  setFrameLength(g.rec, kSendLimit);
  // The peer reads nothing: the socket buffers fill and a send blocks.
  int sent = 0;
  int rc = 0;
  while (sent < 100000 && (rc = tcpSend(g.rec)) == 0) ++sent;
  ASSERT_EQ(rc, -1) << "no send ever blocked";
  EXPECT_EQ(connSocket(g.rec), plat::kNoSocket);
  auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], timeoutLine(s));
  EXPECT_TRUE(startsWith(lines[1], "comTcpFunc:tcpSend() failed(")) << lines[1];
}

TEST(Watchdog, FinishedOperationIsNeverAborted) {
  // A limit that only matters on failure, generous enough for an emulated
  // processor that stalls for a moment (the i686 machine).
  Guarded g(1500);
  plat::Socket s = connSocket(g.rec);
  auto f = zt::header(2, 5);
  f.insert(f.end(), {'h', 'i'});
  zt::sendAll(g.peer, f.data(), static_cast<int>(f.size()));
  ASSERT_EQ(tcpRecv(g.rec), 0);
  plat::sleepMs(2500);  // well past the deadline the receive was armed with
  EXPECT_EQ(connSocket(g.rec), s);
  EXPECT_EQ(tcpSend(g.rec), 0);  // the answer goes out on the same socket
  std::uint8_t got[10];
  EXPECT_EQ(zt::recvExact(g.peer, got, 10), 10);
  EXPECT_TRUE(messages().empty());
}

TEST(Watchdog, TimeLimitZeroArmsNothing) {
  Guarded g(0);
  plat::Socket s = connSocket(g.rec);
  std::thread late([&] {
    plat::sleepMs(1200);
    auto f = zt::header(1, 0xC8);
    f.push_back('z');
    zt::sendAll(g.peer, f.data(), static_cast<int>(f.size()));
  });
  {
    TcpWatch w;
    setTimer(g.rec, &w);
    EXPECT_EQ(w.timerId, 0u);
    EXPECT_EQ(armedWatchCount(), 0u);
    killTimer(g.rec, &w);
  }
  EXPECT_EQ(tcpRecv(g.rec), 0);
  late.join();
  EXPECT_EQ(g.rec->comp, -56);
  EXPECT_EQ(connSocket(g.rec), s);
  EXPECT_TRUE(zt::logLines().empty());
}

TEST(Watchdog, DeadlineOnARecordWithoutASocketOnlyStopsTheTimer) {
  zt::removeLog();
  TcpConn* rec = newTcpConn();
  setConnSocket(rec, plat::kNoSocket);
  rec->timeout = 100;
  TcpWatch w;
  setTimer(rec, &w);
  EXPECT_NE(w.timerId, 0u);
  EXPECT_EQ(armedWatchCount(), 1u);
  plat::sleepMs(450);
  EXPECT_EQ(armedWatchCount(), 0u) << "the firing at the deadline disarmed it";
  killTimer(rec, &w);
  EXPECT_EQ(w.timerId, 0u);
  killTimer(rec, &w);  // nothing armed: nothing happens
  EXPECT_TRUE(messages().empty());
  releaseTcp(rec);
}

// ---- a connection attempt blocked on a listener whose accept queue is full.

// A listener with a backlog of 1, filled with connections nobody accepts,
// until one more connect blocks (the system drops its SYNs). The filler's
// blocked connect stays pending until drain() accepts everything.
class FullListener {
 public:
  FullListener() : server_(1) {
    filler_ = std::thread([this] { fill(); });
  }
  ~FullListener() {
    stop_ = true;
    drain();
    plat::sockInterrupt(server_.s);  // ends the drain thread's accept
    if (drainer_.joinable()) drainer_.join();
    if (filler_.joinable()) {
      plat::Socket p = pending_.load();
      if (p != plat::kNoSocket) plat::sockInterrupt(p);
      filler_.join();
    }
    for (plat::Socket s : filled_) (void)plat::sockClose(s);
  }
  int port() const { return server_.port; }

  // True once a connect has blocked for a second with no progress. False when
  // the system refuses connects to a full queue instead (reason() says so).
  bool waitUntilFull() {
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      if (refused_) {
        reason_ = "a connect to the full accept queue was refused, not left pending";
        return false;
      }
      if (done_) {
        reason_ = "16 connects went through a backlog of 1";
        return false;
      }
      int now = connected_.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1000)) {
        return true;
      }
      plat::sleepMs(50);
    }
    reason_ = "the accept queue never filled";
    return false;
  }
  const std::string& reason() const { return reason_; }

  // Accepts everything from now on, on a thread of its own.
  void drain() {
    if (drainer_.joinable()) return;
    drainer_ = std::thread([this] {
      std::vector<plat::Socket> accepted;
      for (;;) {
        plat::Socket s = plat::sockAccept(server_.s, nullptr);
        if (s == plat::kNoSocket) break;
        accepted.push_back(s);
      }
      for (plat::Socket s : accepted) (void)plat::sockClose(s);
    });
  }

 private:
  void fill() {
    plat::SockAddrIn a{};
    a.family = plat::kAfInet;
    a.portNet = plat::hostToNet16(static_cast<std::uint16_t>(server_.port));
    a.addrNet = loopbackAddr();
    for (int i = 0; i < 16 && !stop_; ++i) {
      plat::Socket s = plat::sockCreate();
      pending_ = s;
      int rc = plat::sockConnect(s, &a);
      pending_ = plat::kNoSocket;
      filled_.push_back(s);
      if (rc != 0) {
        if (!stop_) refused_ = true;
        return;
      }
      ++connected_;
    }
    done_ = !stop_;
  }

  zt::Listener server_;
  std::thread filler_;
  std::thread drainer_;
  std::vector<plat::Socket> filled_;  // the filler's until it is joined
  std::atomic<plat::Socket> pending_{plat::kNoSocket};
  std::atomic<int> connected_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::string reason_;
};

TEST(Watchdog, AbortsAConnectionAttemptAndTheNextAttemptRunsUnguarded) {
  zt::removeLog();
  FullListener full;
  if (!full.waitUntilFull()) GTEST_SKIP() << "loopback here: " << full.reason();

  TcpConn* rec = newTcpConn();
  rec->address = loopbackAddr();
  rec->port = full.port();
  rec->timeout = 600;
  setConnectPauseMs(100);

  // Once the abort is in the log, let the queue drain: the next attempt,
  // unguarded now, connects.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished) {
      if (zt::countLines("comTcpFunc:timeExit() time-out process(") > 0) {
        full.drain();
        return;
      }
      plat::sleepMs(20);
    }
  });
  int rc = tcpConnect(rec);
  finished = true;
  watcher.join();
  setConnectPauseMs(1000);

  EXPECT_EQ(rc, 0);
  auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(comTcpFunc:timeExit\(\) time-out process\((\d+)\))")))
      << lines[0];
  EXPECT_GT(std::stoll(m[1].str()), 0);
  // The aborted attempt shows no socket: the watchdog took it, the owner
  // closed it once (no close failure is logged), and the connect goes on.
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"(comTcpFunc:tcpConnect\(-1\) retry\(-?\d+\))")))
      << lines[1];

  // The socket of the attempt that connected is open and usable: nothing
  // closed it behind the record's back.
  plat::Socket s = connSocket(rec);
  EXPECT_GT(s, 0);
  EXPECT_GT(plat::sockLocalPort(s), 0);
  std::memcpy(framePayload(rec), "ok", 2);
  setFrameLength(rec, 2);
  EXPECT_EQ(tcpSend(rec), 0);
  EXPECT_EQ(messages().size(), 2u);
  releaseTcp(rec);
}

}  // namespace
