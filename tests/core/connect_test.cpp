// The outbound connection: the host cache, the time limit, the port and the
// seven connection attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/host_cache.h"
#include "support.h"

using namespace zelk::core;

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

std::uint32_t ipv4(int a, int b, int c, int d) {
  const std::uint8_t ip[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                              static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t v;
  std::memcpy(&v, ip, 4);
  return v;
}

// Log messages without their time stamps ("<17 digits>:").
std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& l : zt::logLines()) out.push_back(l.size() > 18 ? l.substr(18) : l);
  return out;
}

int countMatching(const std::vector<std::string>& lines, const std::regex& re) {
  int n = 0;
  for (const auto& l : lines)
    if (std::regex_match(l, re)) ++n;
  return n;
}

const std::regex kRetryLine(R"(comTcpFunc:tcpConnect\((-?\d+)\) retry\((-?\d+)\))");

// A socket bound to a loopback port but not listening: every connect to that
// port is refused, and no other program can take the port meanwhile.
struct RefusingPort {
  plat::Socket s = plat::sockCreate();
  int port = -1;
  RefusingPort() {
    plat::SockAddrIn a{};
    a.family = plat::kAfInet;
    a.addrNet = ipv4(127, 0, 0, 1);
    EXPECT_EQ(plat::sockBind(s, &a), 0);
    port = plat::sockLocalPort(s);
  }
  ~RefusingPort() { (void)plat::sockClose(s); }
};

// The resolver getAddr sees: counts its calls. Names beginning with "fail"
// fail with 11001, names beginning with "lo" are 127.0.0.1, and any other
// name gets 10.0.0.<call number>, so an address taken from the cache is told
// apart from a fresh answer.
std::atomic<int> g_calls{0};
int fakeResolve(const char* name, std::uint32_t* addr) {
  int n = ++g_calls;
  if (std::strncmp(name, "fail", 4) == 0) return 11001;
  *addr = std::strncmp(name, "lo", 2) == 0 ? ipv4(127, 0, 0, 1) : ipv4(10, 0, 0, n);
  return 0;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::removeLog();
    g_calls = 0;
    setResolver(fakeResolve);
    setConnectPauseMs(1);  // the real one-second pause has tests of its own
  }
  void TearDown() override {
    setResolver(nullptr);
    setConnectPauseMs(1000);
    for (TcpConn* r : recs_) releaseTcp(r);
  }
  TcpConn* record() {
    TcpConn* r = newTcpConn();
    recs_.push_back(r);
    return r;
  }

 private:
  std::vector<TcpConn*> recs_;
};

TEST_F(Connect, FoundNameSkipsTheResolverUntilTheNextRecordIsCreated) {
  TcpConn* a = record();
  TcpConn* b = record();
  ASSERT_EQ(getAddr(a, "alpha"), 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(a->address, ipv4(10, 0, 0, 1));

  // Any record finds it, with the cached address.
  ASSERT_EQ(getAddr(b, "alpha"), 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(b->address, ipv4(10, 0, 0, 1));
  EXPECT_STREQ(b->hostName, "alpha");

  // Creating a record empties the cache: the resolver answers anew.
  (void)record();
  ASSERT_EQ(getAddr(a, "alpha"), 0);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(a->address, ipv4(10, 0, 0, 2));
  EXPECT_TRUE(zt::logLines().empty()) << "nothing is logged for a resolution that succeeds";
}

TEST_F(Connect, NamesThatDifferInLetterCaseTakeTwoEntries) {
  TcpConn* rec = record();
  for (const char* n : {"Alpha", "alpha", "ALPHA"}) ASSERT_EQ(getAddr(rec, n), 0);
  EXPECT_EQ(g_calls, 3);
  EXPECT_STREQ(hostCache.names[0], "Alpha");
  EXPECT_STREQ(hostCache.names[1], "alpha");
  EXPECT_STREQ(hostCache.names[2], "ALPHA");

  ASSERT_EQ(getAddr(rec, "alpha"), 0);
  EXPECT_EQ(rec->address, ipv4(10, 0, 0, 2));
  ASSERT_EQ(getAddr(rec, "Alpha"), 0);
  EXPECT_EQ(rec->address, ipv4(10, 0, 0, 1));
  EXPECT_EQ(g_calls, 3);
}

TEST_F(Connect, ThirtyThirdNameResolvesAndConnectsButIsNotStored) {
  zt::Listener server;
  TcpConn* rec = record();
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(getAddr(rec, ("lo-" + std::to_string(i)).c_str()), 0) << i;
  }
  EXPECT_EQ(g_calls, 33);
  EXPECT_STREQ(hostCache.names[31], "lo-31");

  ASSERT_EQ(getAddr(rec, "lo-0"), 0);
  EXPECT_EQ(g_calls, 33) << "a stored name is still found";
  ASSERT_EQ(getAddr(rec, "lo-32"), 0);
  ASSERT_EQ(getAddr(rec, "lo-32"), 0);
  EXPECT_EQ(g_calls, 35) << "the 33rd name goes to the resolver every time";

  EXPECT_EQ(connectTcp(rec, server.port, 30), 0);
  plat::Socket peer = plat::sockAccept(server.s, nullptr);
  EXPECT_NE(peer, plat::kNoSocket);
  (void)plat::sockClose(peer);
  EXPECT_TRUE(zt::logLines().empty());
}

TEST_F(Connect, FailedLookupKeepsTheEarlierAddressWithTheNewName) {
  zt::Listener server;
  TcpConn* rec = record();
  EXPECT_EQ(getAddr(rec, "fail-first"), -1);
  EXPECT_EQ(rec->address, 0u);
  EXPECT_STREQ(rec->hostName, "fail-first");

  ASSERT_EQ(getAddr(rec, "lo-server"), 0);
  EXPECT_EQ(getAddr(rec, "fail-second"), -1);
  EXPECT_EQ(rec->address, ipv4(127, 0, 0, 1));
  EXPECT_STREQ(rec->hostName, "fail-second");
  EXPECT_EQ(getAddr(rec, "fail-second"), -1);
  EXPECT_EQ(g_calls, 4) << "a failed name is never cached";

  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "comTcpApi:getAddr() invalid host name(fail-first)(11001)",
                            "comTcpApi:getAddr() invalid host name(fail-second)(11001)",
                            "comTcpApi:getAddr() invalid host name(fail-second)(11001)",
                        }));

  // A connect after the failure goes to the address kept.
  EXPECT_EQ(connectTcp(rec, server.port, 30), 0);
  plat::Socket peer = plat::sockAccept(server.s, nullptr);
  EXPECT_NE(peer, plat::kNoSocket);
  (void)plat::sockClose(peer);
}

TEST_F(Connect, EmptyNameIsRefusedWithoutResolverOrLogLine) {
  TcpConn* rec = record();
  ASSERT_EQ(getAddr(rec, "lo-server"), 0);
  EXPECT_EQ(getAddr(rec, ""), -1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(rec->address, ipv4(127, 0, 0, 1));
  EXPECT_STREQ(hostCache.names[1], "") << "nothing stored";
  EXPECT_TRUE(zt::logLines().empty());
}

// "n-<k>" resolves to 10.0.<k>.1, whoever asks and whenever.
int numberedResolve(const char* name, std::uint32_t* addr) {
  ++g_calls;
  *addr = ipv4(10, 0, std::atoi(name + 2), 1);
  return 0;
}

TEST_F(Connect, CacheStaysConsistentUnderConcurrentResolvingAndEmptying) {
  // Threads that create records (each creation empties the cache) and
  // resolve names at once: every record always gets its own name's address.
  setResolver(numberedResolve);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 300; ++i) {
        TcpConn* rec = newTcpConn();
        for (int j = 0; j < 5; ++j) {
          int k = (t * 7 + i + j * 13) % 40;
          std::string name = "n-" + std::to_string(k);
          // Twice in a row: the second is answered by the cache unless
          // another thread emptied it in between.
          for (int again = 0; again < 2; ++again) {
            if (getAddr(rec, name.c_str()) != 0 || rec->address != ipv4(10, 0, k, 1)) ++wrong;
          }
        }
        releaseTcp(rec);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(g_calls, 4 * 300 * 5 * 2) << "some lookups were answered by the cache";
}

TEST_F(Connect, SystemResolverTakesADottedAddress) {
  setResolver(nullptr);
  TcpConn* rec = record();
  ASSERT_EQ(getAddr(rec, "127.0.0.1"), 0);
  EXPECT_EQ(rec->address, ipv4(127, 0, 0, 1));
  EXPECT_STREQ(hostCache.names[0], "127.0.0.1");
}

TEST_F(Connect, TimeLimitIsSecondsTimesThousandInThirtyTwoBitsWithAFloor) {
  struct Case {
    std::int32_t seconds;
    std::int32_t ms;
  };
  const Case cases[] = {
      {29, 180000},        {30, 30000},       {0, 180000}, {-5, 180000},
      {60, 60000},         {2147484, 180000},  // 2 147 484 000 wraps to a negative product
      {4294968, 180000},                       // wraps to 704
      {4295000, 32704},                        // wraps to 32 704: at least 30 000, kept as it is
      {INT32_MAX, 180000},                     // wraps to -1000
      {INT32_MIN, 180000},                     // wraps to 0
  };
  zt::Listener server(30);
  TcpConn* rec = record();
  rec->address = ipv4(127, 0, 0, 1);
  for (const Case& c : cases) {
    EXPECT_EQ(connectTimeoutMs(c.seconds), c.ms) << c.seconds;
    ASSERT_EQ(connectTcp(rec, server.port, c.seconds), 0) << c.seconds;
    EXPECT_EQ(rec->timeout, c.ms) << c.seconds;
    closeClTcp(rec);
  }
  // Nothing about the connections is logged. (A Windows multimedia timer
  // takes delays up to a limit of the system's, 65 535 ms under wine: beyond
  // it the watchdog is not armed, which is logged, and the attempts run
  // unguarded.)
  for (const auto& m : messages()) {
    EXPECT_EQ(m.rfind("comTcpFunc:setTimer() timeSetEvent() failed(", 0), 0u) << m;
  }
#if !defined(_WIN32)
  EXPECT_TRUE(zt::logLines().empty());
#endif
}

TEST_F(Connect, PortUsesItsLowSixteenBits) {
  zt::Listener server;
  TcpConn* rec = record();
  rec->address = ipv4(127, 0, 0, 1);
  for (std::int32_t port :
       {server.port, 65536 + server.port, server.port - 65536, 0x7FFF0000 + server.port}) {
    ASSERT_EQ(connectTcp(rec, port, 30), 0) << port;
    EXPECT_EQ(rec->port, port);
    EXPECT_EQ(rec->addrBlock.portNet, plat::hostToNet16(static_cast<std::uint16_t>(server.port)));
    plat::Socket peer = plat::sockAccept(server.s, nullptr);
    ASSERT_NE(peer, plat::kNoSocket);
    (void)plat::sockClose(peer);
    closeClTcp(rec);
  }
  EXPECT_TRUE(zt::logLines().empty());
}

TEST_F(Connect, FailureLineShowsTheNameAndTheWholePortValue) {
  RefusingPort refusing;
  TcpConn* rec = record();
  ASSERT_EQ(getAddr(rec, "lo-refusing"), 0);
  for (std::int32_t port : {65536 + refusing.port, refusing.port - 65536}) {
    zt::removeLog();
    EXPECT_EQ(connectTcp(rec, port, 30), -1);
    EXPECT_EQ(connSocket(rec), plat::kNoSocket);
    auto lines = messages();
    ASSERT_EQ(lines.size(), 8u) << port;
    EXPECT_EQ(countMatching(lines, kRetryLine), 7);
    EXPECT_EQ(lines[7],
              "comTcpFunc:tcpConnect(lo-refusing, " + std::to_string(port) + ") failed(-1)");
  }
}

TEST_F(Connect, CloseIsQuietAndRepeatable) {
  EXPECT_EQ(closeClTcp(nullptr), 0);
  TcpConn* never = record();
  EXPECT_EQ(closeClTcp(never), 0);
  EXPECT_EQ(closeClTcp(never), 0);
  EXPECT_EQ(connSocket(never), plat::kNoSocket);

  zt::Listener server;
  TcpConn* rec = record();
  rec->address = ipv4(127, 0, 0, 1);
  ASSERT_EQ(connectTcp(rec, server.port, 45), 0);
  plat::Socket peer = plat::sockAccept(server.s, nullptr);
  ASSERT_NE(peer, plat::kNoSocket);
  EXPECT_EQ(closeClTcp(rec), 0);
  char c;
  EXPECT_EQ(plat::sockRecv(peer, &c, 1), 0) << "the peer sees an orderly end";
  EXPECT_EQ(closeClTcp(rec), 0);
  EXPECT_EQ(connSocket(rec), plat::kNoSocket);
  // The record keeps what it knew and connects again.
  EXPECT_EQ(rec->port, server.port);
  EXPECT_EQ(rec->timeout, 45000);
  EXPECT_EQ(rec->address, ipv4(127, 0, 0, 1));
  ASSERT_EQ(tcpConnect(rec), 0);
  plat::Socket again = plat::sockAccept(server.s, nullptr);
  EXPECT_NE(again, plat::kNoSocket);
  closeClTcp(rec);
  (void)plat::sockClose(again);
  (void)plat::sockClose(peer);
  EXPECT_TRUE(zt::logLines().empty());
}

#if !defined(_WIN32)
// A record that was never connected holds socket 0, which means "none": a
// send or receive on it fails at once and never touches descriptor 0, even
// when the process's standard input is a socket.
TEST_F(Connect, NeverConnectedRecordLeavesDescriptorZeroAlone) {
  zt::Pair pair;
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(dup2(static_cast<int>(pair.a), 0), 0);
  auto f = zt::header(3, 9);
  f.insert(f.end(), {'s', 't', 'd'});
  zt::sendAll(pair.b, f.data(), static_cast<int>(f.size()));

  TcpConn* rec = record();
  ASSERT_EQ(rec->socket, 0);
  const bool recvFailed = tcpRecv(rec) == -1;
  setFrameLength(rec, 2);
  const bool sendFailed = tcpSend(rec) == -1;
  closeClTcp(rec);

  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_TRUE(recvFailed) << "a frame was taken from descriptor 0";
  EXPECT_TRUE(sendFailed) << "a frame went out on descriptor 0";
  EXPECT_EQ(zt::countLines("comTcpFunc:tcpRecv() failed to recv length("), 1);
  EXPECT_EQ(zt::countLines("comTcpFunc:tcpSend() failed("), 1);
  if (!recvFailed || !sendFailed) return;  // the checks below would block
  // The peer's frame is still unread and nothing came back.
  std::uint8_t got[11];
  EXPECT_EQ(zt::recvExact(pair.a, got, 11), 11);
  (void)plat::sockClose(pair.a);
  pair.a = plat::kNoSocket;
  EXPECT_EQ(plat::sockRecv(pair.b, got, 1), 0);
}
#endif

// ---- the real one-second pauses: separate ctest entries, run in parallel.

class ConnectSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::removeLog();
    setResolver(nullptr);
    setConnectPauseMs(1000);
    rec = newTcpConn();
    ASSERT_EQ(getAddr(rec, "127.0.0.1"), 0);
  }
  void TearDown() override { releaseTcp(rec); }
  TcpConn* rec = nullptr;
};

TEST_F(ConnectSlow, NoListenerCostsSevenAttemptsAndSevenPauses) {
  RefusingPort refusing;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(connectTcp(rec, refusing.port, 30), -1);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(ms, 6900) << "the pause follows the seventh attempt too";
  EXPECT_EQ(connSocket(rec), plat::kNoSocket);

  auto lines = messages();
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kRetryLine)) << lines[i];
    EXPECT_GT(std::stoi(m[1].str()), 0) << "the retry line names the attempt's socket";
    EXPECT_NE(std::stoi(m[2].str()), 0) << "with the refusal's error";
  }
  EXPECT_EQ(lines[7],
            "comTcpFunc:tcpConnect(127.0.0.1, " + std::to_string(refusing.port) + ") failed(-1)");
}

TEST_F(ConnectSlow, SucceedsAtTheThirdAttempt) {
  // Refused twice; the port starts listening once the second retry line is
  // written, a whole pause before the third attempt, which connects.
  RefusingPort late;
  std::thread opener([&] {
    for (int i = 0; i < 3000 && countMatching(messages(), kRetryLine) < 2; ++i) plat::sleepMs(10);
    EXPECT_EQ(plat::sockListen(late.s, 5), 0);
  });
  EXPECT_EQ(connectTcp(rec, late.port, 30), 0);
  opener.join();
  plat::Socket peer = plat::sockAccept(late.s, nullptr);
  EXPECT_NE(peer, plat::kNoSocket);

  auto lines = messages();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(countMatching(lines, kRetryLine), 2);
  EXPECT_EQ(countMatching(lines, std::regex(".*failed.*")), 0);
  EXPECT_GT(connSocket(rec), 0);
  closeClTcp(rec);
  (void)plat::sockClose(peer);
}

}  // namespace

// ---- a connection's own plan: attempts, pause, a limit in milliseconds.

namespace {

TEST_F(Connect, APlanMakesItsAttemptsAndNoMore) {
  RefusingPort refusing;
  TcpConn* rec = record();
  ASSERT_EQ(getAddr(rec, "lo-refusing"), 0);
  for (int attempts : {1, 2, 5}) {
    zt::removeLog();
    // A limit that never cuts an attempt short (a refused connect may take
    // a second on Windows): the lines count the attempts alone.
    EXPECT_EQ(connectTcpWith(rec, refusing.port, 60000, ConnectPlan{attempts, 0}), -1);
    EXPECT_EQ(connSocket(rec), plat::kNoSocket);
    auto lines = messages();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(attempts) + 1) << attempts;
    EXPECT_EQ(countMatching(lines, kRetryLine), attempts);
    EXPECT_EQ(lines.back(), "comTcpFunc:tcpConnect(lo-refusing, " + std::to_string(refusing.port) +
                                ") failed(-1)");
  }
}

TEST_F(Connect, APlanKeepsItsLimitAsGivenWhereTheRawRuleWouldNot) {
  zt::Listener server;
  TcpConn* rec = record();
  rec->address = ipv4(127, 0, 0, 1);
  // (A limit of a few ms may end even a loopback connect: the watchdog's
  // timer steps in 1 s on Windows, and the rule is the same there.)
  for (std::int32_t limitMs : {200, 29999, 30000, 45000}) {
    ASSERT_EQ(connectTcpWith(rec, server.port, limitMs, ConnectPlan{1, 0}), 0) << limitMs;
    EXPECT_EQ(rec->timeout, limitMs);
    plat::Socket peer = plat::sockAccept(server.s, nullptr);
    EXPECT_NE(peer, plat::kNoSocket);
    closeClTcp(rec);
    (void)plat::sockClose(peer);
  }
  // The raw rule for the same limits in seconds: under 30 s gives 180 s.
  ASSERT_EQ(connectTcp(rec, server.port, 29), 0);
  EXPECT_EQ(rec->timeout, kConnectDefaultMs);
  plat::Socket peer = plat::sockAccept(server.s, nullptr);
  closeClTcp(rec);
  (void)plat::sockClose(peer);
}

TEST_F(Connect, APlanDoesNotPauseAfterItsLastAttempt) {
  // A pause of ten minutes after the only attempt would hold the call for
  // that long: it returns at once, as the guard below sees.
  RefusingPort refusing;
  TcpConn* rec = record();
  ASSERT_EQ(getAddr(rec, "lo-refusing"), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(connectTcpWith(rec, refusing.port, 600000, ConnectPlan{1, 600000}), -1);
    done = true;
  });
  for (int i = 0; i < 6000 && !done; ++i) plat::sleepMs(10);
  EXPECT_TRUE(done.load()) << "still pausing after the last attempt";
  if (!done) closeClTcp(rec);  // a close ends the pause
  t.join();
}

}  // namespace
