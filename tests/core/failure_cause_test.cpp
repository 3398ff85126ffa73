// Failures kept for the caller: each record's (and each thread's) note is the
// failure of its own last call, with the very line that call wrote, also
// when many records fail at once for different reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace zelk::core;

namespace {

// The resolver seam: "nx<t>-<i>" fails with the error 100000 + 1000 t + i,
// so every failed name has an error of its own; "lo..." is 127.0.0.1.
int numberedResolve(const char* name, std::uint32_t* addr) {
  if (std::strncmp(name, "nx", 2) == 0) {
    char* dash = nullptr;
    long t = std::strtol(name + 2, &dash, 10);
    long i = std::strtol(dash + 1, nullptr, 10);
    return static_cast<int>(100000 + 1000 * t + i);
  }
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  std::memcpy(addr, ip, 4);
  return 0;
}

// A port bound on 127.0.0.1 but not listening: connects to it are refused.
struct RefusingPort {
  plat::Socket s = plat::sockCreate();
  int port = -1;
  RefusingPort() {
    plat::SockAddrIn a = wire::loopback(0);
    EXPECT_EQ(plat::sockBind(s, &a), 0);
    port = plat::sockLocalPort(s);
  }
  ~RefusingPort() { (void)plat::sockClose(s); }
};

bool stamped(const std::string& line) {
  if (line.size() < 18 || line[17] != ':') return false;
  for (int i = 0; i < 17; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

std::string tail(const std::string& line) { return line.size() > 18 ? line.substr(18) : ""; }

class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::removeLog();
    setResolver(numberedResolve);
    setConnectPauseMs(0);
  }
  void TearDown() override {
    setResolver(nullptr);
    setConnectPauseMs(kConnectPauseMs);
  }
};

// The concurrency case: threads fail at once, each on its own record, with
// causes that differ in every call: names that do not resolve (each with its
// own error), connects refused on each thread's own port, and invalid frame
// lengths (each a number of its own). Every note must be its call's.
TEST_F(Failures, EachRecordKeepsItsOwnCallsFailureUnderConcurrency) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;  // three failures each: 3600 in all
  std::atomic<int> wrong{0};
  std::atomic<int> checked{0};
  std::vector<std::vector<std::string>> kept(kThreads);
  std::vector<std::string> firstWrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto miss = [&](const std::string& what) {
        if (wrong.fetch_add(1) == 0 || firstWrong[t].empty()) firstWrong[t] = what;
      };
      auto expect = [&](TcpConn* rec, FailStep step, int error, const std::string& message) {
        FailureNote n = lastFailure(rec);
        std::string line = n.line;
        checked.fetch_add(1);
        if (n.step != static_cast<int>(step) || (error >= 0 && n.error != error) ||
            !stamped(line) || tail(line) != message) {
          miss(std::to_string(n.step) + "/" + std::to_string(n.error) + " " + line + " for " +
               message);
        }
        kept[t].push_back(line);
      };
      TcpConn* rec = newTcpConn();
      RefusingPort refusing;
      zt::Pair pair;
      setConnSocket(rec, pair.a);
      for (int i = 0; i < kRounds; ++i) {
        // An invalid length of this round's own.
        std::int32_t bad = -(t * 100000 + i + 1);
        zt::sendAll(pair.b, &bad, sizeof bad);
        clearFailure(rec);
        if (tcpRecv(rec) == 0) miss("a receive of length " + std::to_string(bad) + " succeeded");
        expect(rec, FailStep::kRecvLengthInvalid, 0,
               "cpmTcpFunc:tcpRecv() invalid recvlen(" + std::to_string(bad) + ")");

        // A name of this round's own, with an error of its own.
        std::string name = "nx" + std::to_string(t) + "-" + std::to_string(i);
        int err = 100000 + 1000 * t + i;
        clearFailure(rec);
        if (getAddr(rec, name.c_str()) == 0) miss(name + " resolved");
        expect(rec, FailStep::kResolve, err,
               "comTcpApi:getAddr() invalid host name(" + name + ")(" + std::to_string(err) + ")");
      }
      // Refused connects: seven attempts each, so fewer rounds.
      plat::Socket own = connSocket(rec);
      for (int i = 0; i < kRounds / 5; ++i) {
        std::string name = "lo" + std::to_string(t);
        clearFailure(rec);
        if (getAddr(rec, name.c_str()) != 0) miss(name + " did not resolve");
        rec->timeout = 0;
        rec->port = refusing.port;
        if (tcpConnect(rec) == 0) miss("a refused connect succeeded");
        expect(rec, FailStep::kConnectFailed, -1,
               "comTcpFunc:tcpConnect(" + name + ", " + std::to_string(refusing.port) +
                   ") failed(-1)");
        FailureNote n = lastFailure(rec);
        if (n.error == 0) miss("the connect failure kept no error of its attempts");
      }
      (void)own;
      setConnSocket(rec, plat::kNoSocket);  // the pair closes its own sockets
      releaseTcp(rec);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "e.g. " << [&] {
    for (auto& w : firstWrong)
      if (!w.empty()) return w;
    return std::string();
  }();
  EXPECT_EQ(checked.load(), kThreads * (2 * kRounds + kRounds / 5));

  // Each kept line is one the log holds, byte for byte.
  auto logged = zt::logLines();
  std::set<std::string> inLog(logged.begin(), logged.end());
  int missing = 0;
  for (auto& lines : kept)
    for (auto& l : lines) missing += inLog.count(l) == 0;
  EXPECT_EQ(missing, 0);
}

// A time-out is the cause of the aborted call's failure: the record keeps
// it, not the failed receive the abort led to, though both lines are written.
TEST_F(Failures, TheWatchdogsTimeOutStaysTheAbortedCallsFailure) {
  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  setConnSocket(rec, pair.a);
  rec->timeout = 100;
  clearFailure(rec);
  EXPECT_EQ(tcpRecv(rec), -1);
  FailureNote n = lastFailure(rec);
  EXPECT_EQ(n.step, static_cast<int>(FailStep::kTimeOut)) << n.line;
  EXPECT_EQ(n.error, 0);
  EXPECT_EQ(tail(n.line), "comTcpFunc:timeExit() time-out process(" + std::to_string(pair.a) + ")");
  EXPECT_EQ(zt::countLines("comTcpFunc:tcpRecv() failed to recv length"), 1);
  // The next call's failure is kept again.
  pair.a = plat::kNoSocket;  // the watchdog's abort closed it
  clearFailure(rec);
  EXPECT_EQ(tcpRecv(rec), -1);
  EXPECT_EQ(lastFailure(rec).step, static_cast<int>(FailStep::kRecvLength));
  releaseTcp(rec);
}

// A call without a record keeps its failure in the calling thread's note;
// another thread's is its own. Lines that fail no call are only logged.
TEST_F(Failures, CallsWithoutARecordKeepTheirFailureInTheirThread) {
  clearFailure(nullptr);
  tcpFail(nullptr, FailStep::kBind, "comTcpApi:initSvTcp() bind() failed,portno(7)", 98);
  std::thread other([] {
    EXPECT_EQ(lastFailure(nullptr).step, 0) << "another thread's note";
    tcpFail(nullptr, FailStep::kSvStartup, "comTcpSvr:jnSvInit() WSAStartup() failed", 10091);
    EXPECT_EQ(lastFailure(nullptr).step, static_cast<int>(FailStep::kSvStartup));
  });
  other.join();
  tcpFail(nullptr, FailStep::kTimerEarly, "comTcpFunc:timeExit() rem-time", -3);
  tcpFail(nullptr, FailStep::kCloseSocket, "tcpcomFunc: tcpClose.closesocket() failed", 9);
  FailureNote n = lastFailure(nullptr);
  EXPECT_EQ(n.step, static_cast<int>(FailStep::kBind));
  EXPECT_EQ(n.error, 98);
  EXPECT_EQ(tail(n.line), "comTcpApi:initSvTcp() bind() failed,portno(7)(98)");
  EXPECT_EQ(zt::logLines().size(), 4u);

  TcpConn* rec = newTcpConn();
  keepThreadFailure(rec);
  EXPECT_EQ(std::string(lastFailure(rec).line), n.line);
  clearFailure(nullptr);
  EXPECT_EQ(lastFailure(nullptr).step, 0);
  EXPECT_EQ(packFailure(lastFailure(rec)), (std::int64_t{11} << 32) | 98);
  releaseTcp(rec);
}

}  // namespace
