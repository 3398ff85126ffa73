// Failure paths of the core that another thread or a failing system call
// brings about: a close or an end during a connection, a close and a new
// connection while a woken call is still inside, a firing still on its way
// out, a wake-up whose shutdown fails, an accept out of descriptors, a log
// at the descriptor limit, a clean close by the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/watchdog.h"
#include "platform/fault.h"
#include "support.h"
#include "tests/wire/wire.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

using namespace zelk::core;
using plat::fault::Call;

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr int kNoDescriptors = WSAEMFILE;
constexpr int kNoBuffers = WSAENOBUFS;
constexpr int kAborted = WSAECONNABORTED;
#else
constexpr int kNoDescriptors = EMFILE;
constexpr int kNoBuffers = ENOBUFS;
constexpr int kAborted = ECONNABORTED;
#endif

// Log messages without their time stamps ("<17 digits>:").
std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& l : zt::logLines()) out.push_back(l.size() > 18 ? l.substr(18) : l);
  return out;
}

int matching(const std::string& re) {
  int n = 0;
  for (const auto& m : messages())
    if (std::regex_match(m, std::regex(re))) ++n;
  return n;
}

std::int32_t users(TcpConn* rec) { return std::atomic_ref(rec->socketUsers).load(); }

// Waits (bounded) until pred holds; false when it never did.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    plat::sleepMs(2);
  }
  return true;
}

class Failure : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::removeLog();
    plat::fault::reset();
  }
  void TearDown() override {
    plat::fault::reset();
    setConnectPauseMs(kConnectPauseMs);
    setLogClock(nullptr);
    EXPECT_EQ(armedWatchCount(), 0u) << "a watchdog timer outlived its operation";
  }
};

// ---------------------------------------------- a close ends a connection --

// A loopback port that refuses connections until listen() is called on it.
struct LatePort {
  plat::Socket s = plat::sockCreate();
  int port = -1;
  LatePort() {
    const plat::SockAddrIn a = wire::loopback(0);
    EXPECT_EQ(plat::sockBind(s, &a), 0);
    port = plat::sockLocalPort(s);
  }
  void listen() { EXPECT_EQ(plat::sockListen(s, 20), 0); }
  ~LatePort() { (void)plat::sockClose(s); }
};

// The first attempt is refused; during the pause after it another thread
// closes (jnClClose) or ends (jnClTerm) the record, and then a server
// appears. The connection stops at once: no further attempt, -1, no socket.
TEST_F(Failure, ACloseOrEndDuringThePauseStopsTheConnection) {
  for (bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "ended" : "closed");
    zt::removeLog();
    LatePort port;
    TcpConn* rec = newTcpConn();
    std::memcpy(rec->hostName, "lo", 3);
    rec->address = wire::loopback(0).addrNet;
    rec->port = port.port;
    rec->timeout = 60000;
    // Long enough that a pause slept out would be seen.
    setConnectPauseMs(30000);
    std::thread closer([&] {
      EXPECT_TRUE(waitFor([] { return zt::countLines("comTcpFunc:tcpConnect(") > 0; }));
      if (ending) {
        interruptConn(rec);
      } else {
        closeClTcp(rec);
      }
      port.listen();
    });
    auto t0 = Clock::now();
    int rc = tcpConnect(rec);
    auto took = Clock::now() - t0;
    closer.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(connSocket(rec), plat::kNoSocket);
    EXPECT_LT(took, std::chrono::seconds(20)) << "the pause was slept out";
    EXPECT_EQ(matching(R"(comTcpFunc:tcpConnect\(-?\d+\) retry\(-?\d+\))"), 1);
    EXPECT_EQ(matching(R"(comTcpFunc:tcpConnect\(lo, \d+\) failed\(-1\))"), 1);
    // An ended record never connects again; a closed one may.
    zt::removeLog();
    EXPECT_EQ(tcpConnect(rec), ending ? -1 : 0);
    EXPECT_EQ(matching(R"(comTcpFunc:tcpConnect\(-?\d+\) retry\(-?\d+\))"), 0);
    releaseTcp(rec);
  }
}

// --------------------- a close and a new connection while a call is inside --

// A receive blocked on the record is woken by a close from another thread,
// which at once connects the record again, before the woken receive has
// left. The receive must stop only its own timer: a timer left running
// would fire into the record after it is freed (AddressSanitizer), and the
// new connection's timer must stay armed until its own end.
TEST_F(Failure, ACloseAndANewConnectionWhileAWokenReceiveIsInside) {
  zt::Listener server;
  std::vector<plat::Socket> peers;
  std::thread acceptor([&] {
    for (;;) {
      plat::Socket s = plat::sockAccept(server.s, nullptr);
      if (s == plat::kNoSocket) return;
      peers.push_back(s);
    }
  });
  // Each round ends by the close, long before the limit; the limit only has
  // to stay above a round's time on an emulated machine under load (about
  // half a second seen), where a firing would abort a round's connect.
  constexpr std::int32_t kLimitMs = 1500;
  TcpConn* rec = newTcpConn();
  rec->address = wire::loopback(0).addrNet;
  rec->port = server.port;
  rec->timeout = 0;  // the first connect unguarded: a slow one is not aborted
  ASSERT_EQ(tcpConnect(rec), 0);
  rec->timeout = kLimitMs;
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> rc{1};
    std::thread receiver([&] { rc = tcpRecv(rec); });
    // Armed: the receive has begun (its watch is the only one), so the close
    // ends it, whether it is in the system yet or about to be.
    ASSERT_TRUE(waitFor([&] { return users(rec) > 0 && armedWatchCount() == 1; }));
    closeClTcp(rec);
    ASSERT_EQ(tcpConnect(rec), 0) << "round " << round;
    receiver.join();
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(armedWatchCount(), 0u) << "round " << round;
  }
  EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() time-out process("), 0);
  releaseTcp(rec);
  // A timer of any round still running would fire now, into freed memory.
  plat::sleepMs(3 * kLimitMs);
  plat::sockInterrupt(server.s);
  acceptor.join();
  for (plat::Socket s : peers) (void)plat::sockClose(s);
}

// ------------------------------------- a firing still on its way out --

std::atomic<bool> g_holdClock{false};
std::atomic<bool> g_clockEntered{false};
void slowClock(plat::LocalTime* t) {
  plat::localTime(t);
  if (!g_holdClock) return;
  g_clockEntered = true;
  plat::sleepMs(300);
}

// A firing that has begun its abort (it counts itself as a user of the
// record) must have left before the operation returns, even when the
// platform's stop does not wait for a callback already running (the
// multimedia timer promises only that none starts after it). The firing is
// called here directly, as such a timer would, and held up in its log line.
TEST_F(Failure, AnOperationReturnsOnlyAfterItsFiringHasLeft) {
  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  setConnSocket(rec, pair.a);
  pair.a = plat::kNoSocket;
  rec->timeout = 60000;
  {
    SocketUse use(rec);
    TcpWatch w;
    setTimer(rec, &w);
    std::uint32_t token;
    {
      std::lock_guard lock(watchdogLock());
      w.startTick -= 61000;  // the deadline has passed
      token = w.token;
    }
    g_clockEntered = false;
    g_holdClock = true;
    setLogClock(slowClock);
    std::thread firing([&] { timeExit(0, 0, token, 0, 0); });
    ASSERT_TRUE(waitFor([] { return g_clockEntered.load(); }));
    killTimer(rec, &w);
    // The firing has left the record: only this operation uses it, and the
    // firing's line is written.
    EXPECT_EQ(users(rec), 1) << "the operation ended while its firing was still inside";
    EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() time-out process("), 1);
    firing.join();
    g_holdClock = false;
  }
  EXPECT_EQ(connSocket(rec), plat::kNoSocket);
  EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() time-out process("), 1);
  releaseTcp(rec);
}

#if !defined(_WIN32)
// -------------------------------------------- a wake-up whose shutdown fails --

// The POSIX interrupt wakes blocked calls with shutdown. When that fails,
// the watchdog's abort falls back to shutting both directions; when that
// fails too, the failure is logged and the next firing tries again: the
// receive ends one period later instead of never.
TEST_F(Failure, AWatchdogAbortWhoseShutdownFailsIsTriedAgain) {
  struct Case {
    const char* name;
    bool bothFail;
  };
  for (const Case& c : {Case{"fallback works", false}, Case{"both fail", true}}) {
    SCOPED_TRACE(c.name);
    zt::removeLog();
    plat::fault::reset();
    zt::Listener server;
    TcpConn* rec = newTcpConn();
    rec->address = wire::loopback(0).addrNet;
    rec->port = server.port;
    rec->timeout = 0;  // the limit is for the receive: a slow connect is not aborted
    ASSERT_EQ(tcpConnect(rec), 0);
    plat::Socket peer = plat::sockAccept(server.s, nullptr);
    rec->timeout = 300;
    plat::fault::failNth(Call::osShutdown, 1, EINVAL);
    if (c.bothFail) plat::fault::failNth(Call::osShutdownBoth, 1, EINVAL);
    // Should the receive never be woken, the peer's close ends it after a
    // while, and the test fails rather than hangs.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
      if (!waitFor([&] { return done.load(); }, 8000)) {
        rescued = true;
        (void)plat::sockClose(peer);
      }
    });
    EXPECT_EQ(tcpRecv(rec), -1);
    done = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "the abort never woke the receive";
    EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() time-out process("), 1);
    EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() CancelIoEx() failed("), 1);
    EXPECT_EQ(zt::countLines("comTcpFunc:tcpRecv() failed to recv length("), 1);
    releaseTcp(rec);
    if (!rescued) (void)plat::sockClose(peer);
  }
}

// A close from another thread whose wake-up fails (both shutdowns refused)
// leaves the receive to its watchdog, which wakes the parked socket at its
// next firing; the close is the cause, so no time-out is logged.
TEST_F(Failure, ACloseWhoseWakeFailsIsLeftToTheWatchdog) {
  zt::Listener server;
  TcpConn* rec = newTcpConn();
  rec->address = wire::loopback(0).addrNet;
  rec->port = server.port;
  ASSERT_EQ(tcpConnect(rec), 0);
  rec->timeout = 300;  // set after the connection: only the receive is guarded
  plat::Socket peer = plat::sockAccept(server.s, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> rescued{false};
  std::thread closer([&] {
    EXPECT_TRUE(waitFor([&] { return users(rec) > 0 && armedWatchCount() > 0; }));
    plat::sleepMs(50);  // the receive is in the system by now
    plat::fault::failNth(Call::osShutdown, 1, EINVAL);
    plat::fault::failNth(Call::osShutdownBoth, 1, EINVAL);
    closeClTcp(rec);
    // Should the receive never be woken, the peer's close ends it after a
    // while, and the test fails rather than hangs.
    if (!waitFor([&] { return done.load(); }, 8000)) {
      rescued = true;
      (void)plat::sockClose(peer);
    }
  });
  EXPECT_EQ(tcpRecv(rec), -1);
  done = true;
  closer.join();
  EXPECT_FALSE(rescued) << "nothing woke the receive after the close";
  EXPECT_EQ(zt::countLines("comTcpApi:closeClTcp() CancelIoEx() failed("), 1);
  EXPECT_EQ(zt::countLines("comTcpFunc:timeExit() time-out process("), 0);
  releaseTcp(rec);
  if (!rescued) (void)plat::sockClose(peer);
}

// The end of a listener wakes an accept blocked on it even when every
// shutdown fails: a connection to the listener does, and the accept drops
// it and fails as woken (nothing logged while closing).
TEST_F(Failure, EndingAListenerWakesItsAcceptWhenShutdownFails) {
  TcpConn* listener = initSvTcp(0);
  ASSERT_NE(listener, nullptr);
  const int port = plat::sockLocalPort(connSocket(listener));
  std::atomic<plat::Socket> got{0};
  std::thread accepter([&] { got = acceptTcp(listener); });
  plat::sleepMs(200);  // the accept is blocked by now
  plat::fault::failNth(Call::osShutdown, 1, EINVAL);
  plat::fault::failNth(Call::osShutdownBoth, 1, EINVAL);
  interruptConn(listener);
  // Should the accept stay blocked, a client ends it and the test fails.
  std::atomic<bool> done{false};
  std::thread rescue([&] {
    if (!waitFor([&] { return done.load(); }, 8000)) {
      plat::Socket c = plat::sockCreate();
      const plat::SockAddrIn a = wire::loopback(port);
      (void)plat::sockConnect(c, &a);
      (void)plat::sockClose(c);
    }
  });
  ASSERT_TRUE(waitFor([&] { return got.load() != 0; }, 9000));
  done = true;
  accepter.join();
  rescue.join();
  EXPECT_EQ(got.load(), plat::kNoSocket) << "woken by a client, not by the end";
  EXPECT_EQ(zt::countLines("comTcpFunc:interruptConn() CancelIoEx() failed("), 1);
  releaseTcp(listener);
}
#endif

// ------------------------------------------- a sender that has just entered --

// An interrupt wakes a sender whatever it finds queued: a sender that has
// just entered the system with nothing queued yet would otherwise sleep for
// room unwoken. That moment cannot be chosen from outside, so the interrupt
// is raced against sends just starting, round after round; a sender that
// stays blocked is freed by the peer's close after a while, and counted.
TEST_F(Failure, AnInterruptWakesASenderThatHasJustEntered) {
  std::vector<char> big(8 << 20, 'x');
  int stuck = 0;
  for (int round = 0; round < 60; ++round) {
    zt::Pair pair;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread sender([&] {
      started = true;
      while (plat::sockSend(pair.a, big.data(), static_cast<int>(big.size())) > 0) {
      }
      done = true;
    });
    while (!started) {
    }
    if (round % 3 != 0) plat::sleepMs(round % 3);
    plat::sockInterrupt(pair.a);
    if (!waitFor([&] { return done.load(); }, 5000)) {
      ++stuck;
      (void)plat::sockClose(pair.b);
      pair.b = plat::kNoSocket;
    }
    sender.join();
  }
  EXPECT_EQ(stuck, 0) << "senders left blocked by the interrupt";
}

// ------------------------------------------------ out of descriptors --

// An accept that fails for want of descriptors pauses before it returns, so
// a loop around it does not spin, and such failures are logged at a bounded
// rate; other failures are logged as ever.
TEST_F(Failure, AnAcceptOutOfDescriptorsPausesAndIsLoggedAtABoundedRate) {
  TcpConn* listener = initSvTcp(0);
  ASSERT_NE(listener, nullptr);
  for (int i = 0; i < 3; ++i) {
    plat::fault::failNth(Call::sockAccept, 1, kNoDescriptors);
    auto t0 = Clock::now();
    EXPECT_EQ(acceptTcp(listener), plat::kNoSocket);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kAcceptBackoffMs - 5));
  }
  EXPECT_EQ(messages(), std::vector<std::string>{"comTcpApi:acceptTcp() accept() failed(" +
                                                 std::to_string(kNoDescriptors) + ")"})
      << "three failures within a second: one line";
  releaseTcp(listener);
}

// Which accept failures are logged: every one, also after other records
// were released (the closing flag set), but not one of the listener's own
// end; of failures for want of resources within the bounded rate, one of
// another kind than the last logged is said at once.
TEST_F(Failure, AnAcceptFailureIsLoggedUnlessItsListenerIsEnded) {
  releaseTcp(newTcpConn());  // another record's release sets the closing flag
  ASSERT_EQ(closingFlag(), 1);
  TcpConn* listener = initSvTcp(0);
  ASSERT_NE(listener, nullptr);
  // (Each kind differs from the one before, and the first from the other
  // case's: every line is due at once.)
  for (const int error : {kAborted, kNoBuffers, kNoDescriptors}) {
    SCOPED_TRACE(error);
    zt::removeLog();
    plat::fault::failNth(Call::sockAccept, 1, error);
    EXPECT_EQ(acceptTcp(listener), plat::kNoSocket);
    EXPECT_EQ(messages(), std::vector<std::string>{"comTcpApi:acceptTcp() accept() failed(" +
                                                   std::to_string(error) + ")"});
  }
  // Ended (as jnSvTerm ends it before it wakes the accept): not logged.
  zt::removeLog();
  interruptConn(listener);
  EXPECT_EQ(acceptTcp(listener), plat::kNoSocket);
  EXPECT_EQ(messages(), std::vector<std::string>{});
  releaseTcp(listener);
}

#if !defined(_WIN32)
// At the descriptor limit the log still writes its line: it holds one
// descriptor in reserve. (Windows: handles are not limited per process.)
TEST_F(Failure, TheLogWritesAtTheDescriptorLimit) {
  tcpError("first", 1);  // the log takes its reserve
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  int top = fcntl(base, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(top, 0);
  close(top);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (;;) {
    int fd = fcntl(base, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  tcpError("at the limit", EMFILE);
  for (int fd : fill) close(fd);
  close(base);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"first(1)", "at the limit(24)"}));
}
#endif

// ------------------------------------------------ a clean close by the peer --

// A receive that meets the peer's orderly close logs 0: no error lies
// behind it, whatever number an earlier call left behind.
TEST_F(Failure, APeerCloseIsLoggedWithZero) {
  struct Case {
    const char* line;
    int bytesBeforeClose;
  };
  for (const Case& c : {Case{"comTcpFunc:tcpRecv() failed to recv length(0)", 0},
                        Case{"comTcpFunc:tcpRecv() failed to recv data(0)", 8}}) {
    SCOPED_TRACE(c.line);
    zt::removeLog();
    zt::Pair pair;
    TcpConn* rec = newTcpConn();
    setConnSocket(rec, pair.a);
    pair.a = plat::kNoSocket;
    auto head = zt::header(5, 1);
    zt::sendAll(pair.b, head.data(), c.bytesBeforeClose);
    (void)plat::sockClose(pair.b);
    pair.b = plat::kNoSocket;
    (void)plat::sockClose(plat::kNoSocket);  // leaves an error number behind
    EXPECT_EQ(tcpRecv(rec), -1);
    EXPECT_EQ(messages(), std::vector<std::string>{c.line});
    releaseTcp(rec);
  }
}

}  // namespace
