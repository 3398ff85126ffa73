// The operating-system layer's contract, checked the same way on every
// backend: loopback sockets, interrupting blocked calls, the wait for data,
// the periodic timer and the clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "tests/wire/wire.h"

namespace {

using namespace std::chrono_literals;
using plat::Socket;
using wire::loopback;

// Long enough that only a call that does not wake at all misses it.
constexpr auto kWakeLimit = 5s;
// How long a call is left to settle into its blocking wait.
constexpr auto kSettle = 200ms;

// Runs a call on a thread of its own and records its result and the socket
// error right after it. A call that never returns leaves its thread behind
// (detached, holding only the shared state) so that the suite reports the
// fault instead of hanging.
class Worker {
 public:
  explicit Worker(std::function<std::int64_t()> fn) : st_(std::make_shared<State>()) {
    std::thread([st = st_, fn = std::move(fn)] {
      const std::int64_t r = fn();
      const int err = plat::lastSockError();
      std::lock_guard lock(st->m);
      st->result = r;
      st->err = err;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  }

  [[nodiscard]] bool finishesWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(st_->m);
    return st_->cv.wait_for(lock, limit, [&] { return st_->done; });
  }
  [[nodiscard]] bool done() {
    std::lock_guard lock(st_->m);
    return st_->done;
  }
  [[nodiscard]] std::int64_t result() {
    std::lock_guard lock(st_->m);
    return st_->result;
  }
  [[nodiscard]] int err() {
    std::lock_guard lock(st_->m);
    return st_->err;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::int64_t result = 0;
    int err = 0;
  };
  std::shared_ptr<State> st_;
};

// Closes its socket at the end of the scope.
class Owned {
 public:
  explicit Owned(Socket s = plat::kNoSocket) : s_(s) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : s_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.release();
    }
    return *this;
  }
  [[nodiscard]] Socket get() const { return s_; }
  [[nodiscard]] Socket release() {
    const Socket s = s_;
    s_ = plat::kNoSocket;
    return s;
  }
  void reset() {
    if (s_ != plat::kNoSocket) (void)plat::sockClose(s_);
    s_ = plat::kNoSocket;
  }

 private:
  Socket s_;
};

class PlatSock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(library_.result(), 0); }

  static Owned newSocket() {
    const Socket s = plat::sockCreate();
    EXPECT_NE(s, plat::kNoSocket) << plat::lastSockError();
    EXPECT_NE(s, 0);
    return Owned(s);
  }

  // A listener on 127.0.0.1, port chosen by the system.
  static Owned listener(int backlog = 5) {
    Owned l = newSocket();
    plat::sockPrepareListener(l.get());
    const plat::SockAddrIn a = loopback(0);
    EXPECT_EQ(plat::sockBind(l.get(), &a), 0) << plat::lastSockError();
    EXPECT_EQ(plat::sockListen(l.get(), backlog), 0) << plat::lastSockError();
    EXPECT_GT(plat::sockLocalPort(l.get()), 0);
    return l;
  }

  struct Pair {
    Owned client, server;
  };
  static Pair connectedPair() {
    Owned l = listener();
    Pair p{newSocket(), Owned()};
    const plat::SockAddrIn a = loopback(plat::sockLocalPort(l.get()));
    EXPECT_EQ(plat::sockConnect(p.client.get(), &a), 0) << plat::lastSockError();
    plat::SockAddrIn peer{};
    p.server = Owned(plat::sockAccept(l.get(), &peer));
    EXPECT_NE(p.server.get(), plat::kNoSocket) << plat::lastSockError();
    return p;
  }

  // Sends all of text; false on a failure.
  static bool sendAll(Socket s, const std::string& text) {
    return wire::trySendAll(s, text.data(), text.size());
  }

  // Receives exactly n bytes; what arrived before a failure otherwise.
  static std::string recvExactly(Socket s, std::size_t n) {
    const wire::Bytes got = wire::readExact(s, n);
    return std::string(got.begin(), got.end());
  }

 private:
  wire::SocketLibrary library_;
};

// ------------------------------------------------------------------ sockets --

TEST_F(PlatSock, LoopbackConnectAcceptSendRecv) {
  Owned l = listener();
  const int port = plat::sockLocalPort(l.get());
  ASSERT_GT(port, 0);

  Owned c = newSocket();
  const plat::SockAddrIn a = loopback(port);
  ASSERT_EQ(plat::sockConnect(c.get(), &a), 0) << plat::lastSockError();
  plat::SockAddrIn peer{};
  Owned s(plat::sockAccept(l.get(), &peer));
  ASSERT_NE(s.get(), plat::kNoSocket) << plat::lastSockError();
  EXPECT_NE(s.get(), 0);

  // The peer's address is the client's, in the system's own layout.
  EXPECT_EQ(peer.family, plat::kAfInet);
  EXPECT_EQ(peer.addrNet, a.addrNet);
  EXPECT_EQ(peer.portNet,
            plat::hostToNet16(static_cast<std::uint16_t>(plat::sockLocalPort(c.get()))));

  ASSERT_TRUE(sendAll(c.get(), "ping"));
  EXPECT_EQ(recvExactly(s.get(), 4), "ping");
  ASSERT_TRUE(sendAll(s.get(), "pong!"));
  EXPECT_EQ(recvExactly(c.get(), 5), "pong!");

  // The half-close reaches the peer as the end of the stream, and the
  // other direction still works.
  EXPECT_EQ(plat::sockShutdownSend(c.get()), 0) << plat::lastSockError();
  char b[8];
  EXPECT_EQ(plat::sockRecv(s.get(), b, sizeof b), 0);
  ASSERT_TRUE(sendAll(s.get(), "late"));
  EXPECT_EQ(recvExactly(c.get(), 4), "late");
}

// A linger of 0 resets the connection; sending into it fails (and does not
// end the process with a signal).
TEST_F(PlatSock, SendToResetConnectionFails) {
  Pair p = connectedPair();
  ASSERT_EQ(plat::sockSetLinger(p.server.get(), 1, 0), 0) << plat::lastSockError();
  p.server.reset();
  int n = 1;
  for (int i = 0; i < 100 && n > 0; ++i) {
    n = plat::sockSend(p.client.get(), "x", 1);
    if (n > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(n, 0);
  EXPECT_NE(plat::lastSockError(), 0);
}

TEST_F(PlatSock, ShutdownOfUnconnectedSocketIsNotConnected) {
  Owned s = newSocket();
  EXPECT_EQ(plat::sockShutdownSend(s.get()), -1);
  EXPECT_EQ(plat::lastSockError(), plat::kErrNotConn);
}

TEST_F(PlatSock, CloseOfNoSocketFails) {
  EXPECT_EQ(plat::sockClose(plat::kNoSocket), -1);
  EXPECT_NE(plat::lastSockError(), 0);
}

TEST_F(PlatSock, BindRefusesLivePortButTakesTimeWaitPort) {
  Owned l = listener();
  const int port = plat::sockLocalPort(l.get());
  {
    Owned other = newSocket();
    plat::sockPrepareListener(other.get());
    const plat::SockAddrIn a = loopback(port);
    EXPECT_EQ(plat::sockBind(other.get(), &a), -1);
    EXPECT_NE(plat::lastSockError(), 0);
  }

  // The server closes first, so its end of the connection, on the
  // listening port, is left in TIME_WAIT.
  Owned c = newSocket();
  const plat::SockAddrIn a = loopback(port);
  ASSERT_EQ(plat::sockConnect(c.get(), &a), 0);
  Owned s(plat::sockAccept(l.get(), nullptr));
  ASSERT_NE(s.get(), plat::kNoSocket);
  s.reset();
  char b[4];
  EXPECT_EQ(plat::sockRecv(c.get(), b, sizeof b), 0);
  c.reset();
  l.reset();

  Owned again = newSocket();
  plat::sockPrepareListener(again.get());
  EXPECT_EQ(plat::sockBind(again.get(), &a), 0) << plat::lastSockError();
  EXPECT_EQ(plat::sockListen(again.get(), 5), 0) << plat::lastSockError();
}

TEST_F(PlatSock, ResolvesDottedAndLocalNames) {
  std::uint32_t addr = 0;
  ASSERT_EQ(plat::resolveIPv4("127.0.0.1", &addr), 0);
  EXPECT_EQ(addr, loopback(0).addrNet);

  addr = 0;
  ASSERT_EQ(plat::resolveIPv4("localhost", &addr), 0);
  std::uint8_t bytes[4];
  std::memcpy(bytes, &addr, 4);
  EXPECT_EQ(bytes[0], 127);
}

// ------------------------------------------------------------ interruption --

TEST_F(PlatSock, InterruptWakesBlockedRecv) {
  Pair p = connectedPair();
  const Socket c = p.client.get();
  Worker w([c] {
    char b[16];
    return plat::sockRecv(c, b, sizeof b);
  });
  std::this_thread::sleep_for(kSettle);
  ASSERT_FALSE(w.done()) << "recv returned " << w.result() << " with nothing sent";

  plat::sockInterrupt(c);
  ASSERT_TRUE(w.finishesWithin(kWakeLimit));
  EXPECT_LE(w.result(), 0);

  // Later calls fail at once, even with data waiting; the handle is still
  // the owner's to close.
  ASSERT_TRUE(sendAll(p.server.get(), "data"));
  Worker again([c] {
    char b[16];
    return plat::sockRecv(c, b, sizeof b);
  });
  ASSERT_TRUE(again.finishesWithin(kWakeLimit));
  EXPECT_LE(again.result(), 0);
  EXPECT_LE(plat::sockSend(c, "x", 1), 0);
  EXPECT_EQ(plat::sockClose(p.client.release()), 0) << plat::lastSockError();
}

TEST_F(PlatSock, InterruptWakesBlockedAccept) {
  Owned l = listener();
  const Socket ls = l.get();
  Worker w([ls] { return static_cast<std::int64_t>(plat::sockAccept(ls, nullptr)); });
  std::this_thread::sleep_for(kSettle);
  ASSERT_FALSE(w.done());

  plat::sockInterrupt(ls);
  ASSERT_TRUE(w.finishesWithin(kWakeLimit));
  EXPECT_EQ(w.result(), plat::kNoSocket);

  Worker again([ls] { return static_cast<std::int64_t>(plat::sockAccept(ls, nullptr)); });
  ASSERT_TRUE(again.finishesWithin(kWakeLimit));
  EXPECT_EQ(again.result(), plat::kNoSocket);
}

TEST_F(PlatSock, InterruptWakesBlockedSend) {
  Pair p = connectedPair();
  const Socket c = p.client.get();
  // Nobody reads on the server side, so the buffers fill and a send blocks.
  auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
  Worker w([c, sent] {
    std::vector<char> chunk(64 * 1024, 'x');
    for (;;) {
      const int n = plat::sockSend(c, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) return static_cast<std::int64_t>(n);
      *sent += n;
    }
  });
  // Blocked once the count stops moving after it started (a slow processor
  // may not have sent anything within the first pause).
  std::int64_t last = -1;
  for (int i = 0; i < 100 && (sent->load() == 0 || sent->load() != last); ++i) {
    last = sent->load();
    std::this_thread::sleep_for(kSettle);
  }
  ASSERT_FALSE(w.done()) << "send failed with " << w.err();
  ASSERT_GT(sent->load(), 0);

  plat::sockInterrupt(c);
  ASSERT_TRUE(w.finishesWithin(kWakeLimit));
  EXPECT_LE(w.result(), 0);
  EXPECT_LE(plat::sockSend(c, "x", 1), 0);
}

// Loopback connects block where the listener's queue is full and the system
// drops further connection requests; where it refuses them there is nothing
// to wake and the test is skipped.
TEST_F(PlatSock, InterruptWakesBlockedConnect) {
  Owned l = listener(1);
  const plat::SockAddrIn a = loopback(plat::sockLocalPort(l.get()));

  // Fill the queue; nobody accepts. Fillers beyond its room block too.
  std::vector<Owned> fillers;
  std::vector<std::unique_ptr<Worker>> fillerCalls;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(newSocket());
    const Socket f = fillers.back().get();
    fillerCalls.push_back(std::make_unique<Worker>([f, a] { return plat::sockConnect(f, &a); }));
  }
  std::this_thread::sleep_for(kSettle);

  Owned c = newSocket();
  const Socket cs = c.get();
  Worker w([cs, a] { return plat::sockConnect(cs, &a); });
  const bool blocked = !w.finishesWithin(kSettle * 3);

  for (std::size_t i = 0; i < fillers.size(); ++i) {
    plat::sockInterrupt(fillers[i].get());
    EXPECT_TRUE(fillerCalls[i]->finishesWithin(kWakeLimit));
  }
  if (!blocked) GTEST_SKIP() << "a connect to a full queue ends at once here: " << w.err();

  plat::sockInterrupt(cs);
  ASSERT_TRUE(w.finishesWithin(kWakeLimit));
  EXPECT_EQ(w.result(), -1);
}

// An interrupt that comes before the call: the call fails at once instead of
// waiting. This is the watchdog firing between a socket's creation and its
// connect, or between two receives of one frame.
TEST_F(PlatSock, InterruptBeforeTheCallFailsItAtOnce) {
  struct Case {
    const char* name;
    std::function<std::int64_t(Socket victim, const plat::SockAddrIn& to)> call;
    bool onListener;
    bool connects;
  };
  const Case cases[] = {
      {"recv",
       [](Socket s, const plat::SockAddrIn&) {
         char b[4];
         return static_cast<std::int64_t>(plat::sockRecv(s, b, sizeof b) > 0 ? 1 : -1);
       },
       false, false},
      {"send",
       [](Socket s, const plat::SockAddrIn&) {
         return static_cast<std::int64_t>(plat::sockSend(s, "x", 1) > 0 ? 1 : -1);
       },
       false, false},
      {"accept",
       [](Socket s, const plat::SockAddrIn&) {
         return static_cast<std::int64_t>(plat::sockAccept(s, nullptr) == plat::kNoSocket ? -1 : 1);
       },
       true, false},
      {"connect",
       [](Socket s, const plat::SockAddrIn& to) {
         return static_cast<std::int64_t>(plat::sockConnect(s, &to) == 0 ? 1 : -1);
       },
       false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Owned l = listener();
    const plat::SockAddrIn to = loopback(plat::sockLocalPort(l.get()));
    Pair p;
    Socket s = plat::kNoSocket;
    if (k.onListener) {
      // A client waits in the queue, so an accept that went ahead would succeed.
      p.client = newSocket();
      ASSERT_EQ(plat::sockConnect(p.client.get(), &to), 0);
      s = l.get();
    } else if (k.connects) {
      p.client = newSocket();
      s = p.client.get();
    } else {
      p = connectedPair();
      ASSERT_TRUE(sendAll(p.server.get(), "data"));  // a recv that went ahead would succeed
      s = p.client.get();
    }
    plat::sockInterrupt(s);
    Worker w([s, to, call = k.call] { return call(s, to); });
    ASSERT_TRUE(w.finishesWithin(kWakeLimit));
    EXPECT_EQ(w.result(), -1);
  }
}

// ------------------------------------------------------- waiting for data --

// A wait for data that an interrupt ends, or that starts after one, fails
// (it is not "readable"), with the interrupted error, on every backend.
TEST_F(PlatSock, InterruptEndsAWaitForDataAsAFailure) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "interrupt before the wait" : "interrupt during the wait");
    Pair p = connectedPair();
    const Socket c = p.client.get();
    if (before) plat::sockInterrupt(c);
    Worker w([c] {
      int rc = plat::sockWaitReadable(c);
      return static_cast<std::int64_t>(rc == plat::kWaitFailed ? plat::lastSockError() : rc);
    });
    if (!before) {
      std::this_thread::sleep_for(kSettle);
      ASSERT_FALSE(w.done()) << "the wait ended with nothing sent: " << w.result();
      plat::sockInterrupt(c);
    }
    ASSERT_TRUE(w.finishesWithin(kWakeLimit));
#if defined(_WIN32)
    EXPECT_EQ(w.result(), 10004) << "WSAEINTR";
#else
    EXPECT_EQ(w.result(), EINTR);
#endif
  }
}

TEST_F(PlatSock, WaitReadableRefusesNoSocket) {
  EXPECT_EQ(plat::sockWaitReadable(plat::kNoSocket), plat::kWaitRegisterFailed);
  EXPECT_NE(plat::lastSockError(), 0);
}

TEST_F(PlatSock, WaitReadableReturnsAtOnceAndLeavesSocketBlocking) {
  Pair p = connectedPair();
  const Socket c = p.client.get();
  ASSERT_TRUE(sendAll(p.server.get(), "abcd"));

  Worker w([c] { return plat::sockWaitReadable(c); });
  ASSERT_TRUE(w.finishesWithin(kWakeLimit));
  EXPECT_EQ(w.result(), 0);
  EXPECT_EQ(recvExactly(c, 4), "abcd");

  // Nothing waits now: the next receive must wait for bytes sent later, not
  // fail because the wait left the socket non-blocking.
  const Socket s = p.server.get();
  std::thread later([s] {
    std::this_thread::sleep_for(kSettle);
    (void)sendAll(s, "efghij");
  });
  char b[6] = {};
  const int first = plat::sockRecv(c, b, sizeof b);
  const int err = plat::lastSockError();
  later.join();
  ASSERT_GT(first, 0) << "error " << err;
  EXPECT_EQ(std::string(b, first) + recvExactly(c, 6 - first), "efghij");
}

TEST_F(PlatSock, WaitReadableWaitsForDataAndForPeerClose) {
  Pair p = connectedPair();
  const Socket c = p.client.get();
  {
    Worker w([c] { return plat::sockWaitReadable(c); });
    std::this_thread::sleep_for(kSettle);
    ASSERT_FALSE(w.done());
    ASSERT_TRUE(sendAll(p.server.get(), "z"));
    ASSERT_TRUE(w.finishesWithin(kWakeLimit));
    EXPECT_EQ(w.result(), 0);
    EXPECT_EQ(recvExactly(c, 1), "z");
  }
  {
    Worker w([c] { return plat::sockWaitReadable(c); });
    std::this_thread::sleep_for(kSettle);
    ASSERT_FALSE(w.done());
    p.server.reset();
    ASSERT_TRUE(w.finishesWithin(kWakeLimit));
    EXPECT_EQ(w.result(), 0);
    char b[4];
    EXPECT_EQ(plat::sockRecv(c, b, sizeof b), 0);
  }
}

// ------------------------------------------------------------------ timers --

struct TimerLog {
  std::atomic<int> firings{0};
  std::atomic<unsigned> id{0};
  std::atomic<unsigned> idSeen{0};
  std::atomic<std::uintptr_t> userSeen{0};
  std::atomic<bool> extrasZero{true};
  int killAt = 0;  // the firing that kills its own timer, 0 for none
};

void PLAT_TIMERCALL onTick(unsigned id, unsigned msg, std::uintptr_t user, std::uintptr_t dw1,
                           std::uintptr_t dw2) {
  auto* log = reinterpret_cast<TimerLog*>(user);
  log->idSeen = id;
  log->userSeen = user;
  if (msg != 0 || dw1 != 0 || dw2 != 0) log->extrasZero = false;
  // Everything this firing reads of the log is read before the count that
  // lets the test go on (and end the log's life) moves.
  const int killAt = log->killAt;
  const int n = ++log->firings;
  if (n == killAt) plat::timerKill(id);
}

// Waits until pred holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --------------------------------------------------------------- readiness --

// A poller of the test's own, closed at the end.
class Polled : public PlatSock {
 protected:
  void SetUp() override {
    PlatSock::SetUp();
    plat::fault::reset();
    ASSERT_EQ(plat::pollerCreate(&poller_), 0);
  }
  void TearDown() override {
    plat::fault::reset();
    plat::pollerClose(poller_);
  }

  // The keys one wait reports, in order of the keys.
  std::vector<std::uint64_t> wait(int timeoutMs, int room = 64) {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(room));
    const int n = plat::pollerWait(poller_, keys.data(), room, timeoutMs);
    EXPECT_GE(n, 0) << "wait failed: " << -n;
    keys.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Waits until the key is reported (or the wake limit passes); keys seen
  // on the way go to *others.
  bool reported(std::uint64_t key, std::vector<std::uint64_t>* others = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kWakeLimit;
    while (std::chrono::steady_clock::now() < end) {
      for (std::uint64_t k : wait(100)) {
        if (k == key) return true;
        if (others) others->push_back(k);
      }
    }
    return false;
  }

  plat::Poller* poller_ = nullptr;
};

// Each way a socket becomes readable is reported once per arming, and only
// then: data, the peer's orderly close, a reset.
TEST_F(Polled, ReportsReadableSocketsOncePerArming) {
  enum class Cause { kData, kClose, kReset };
  for (Cause cause : {Cause::kData, Cause::kClose, Cause::kReset}) {
    SCOPED_TRACE(static_cast<int>(cause));
    Pair p = connectedPair();
    ASSERT_EQ(plat::pollerArm(poller_, p.server.get(), 7), 0);
    EXPECT_TRUE(wait(0).empty()) << "nothing to read yet";
    switch (cause) {
      case Cause::kData:
        ASSERT_TRUE(sendAll(p.client.get(), "x"));
        break;
      case Cause::kClose:
        p.client.reset();
        break;
      case Cause::kReset:
        ASSERT_EQ(plat::sockSetLinger(p.client.get(), 1, 0), 0);
        p.client.reset();
        break;
    }
    ASSERT_TRUE(reported(7));
    EXPECT_TRUE(wait(50).empty()) << "reported again without a new arming";
    // Still readable: the next arming reports it at once, under its new key.
    ASSERT_EQ(plat::pollerArm(poller_, p.server.get(), 8), 0);
    EXPECT_EQ(wait(1000), std::vector<std::uint64_t>{8});
    ASSERT_EQ(plat::pollerForget(poller_, p.server.get()), 0);
  }
}

// Of many armed sockets, exactly those with data are reported; a forgotten
// one is not, and a socket armed while a wait is under way is seen by it.
TEST_F(Polled, ReportsExactlyTheReadyOnesOfMany) {
  constexpr int kPairs = 60;
  Owned l = listener(kPairs);
  const plat::SockAddrIn a = loopback(plat::sockLocalPort(l.get()));
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) {
    Pair p{newSocket(), Owned()};
    ASSERT_EQ(plat::sockConnect(p.client.get(), &a), 0);
    p.server = Owned(plat::sockAccept(l.get(), nullptr));
    ASSERT_NE(p.server.get(), plat::kNoSocket);
    ASSERT_EQ(plat::pollerArm(poller_, p.server.get(), static_cast<std::uint64_t>(i)), 0);
    pairs.push_back(std::move(p));
  }
  std::vector<std::uint64_t> want;
  for (int i = 0; i < kPairs; i += 3) {
    if (i % 2 == 0) {
      want.push_back(static_cast<std::uint64_t>(i));
    } else {
      ASSERT_EQ(plat::pollerForget(poller_, pairs[i].server.get()), 0);
    }
    ASSERT_TRUE(sendAll(pairs[i].client.get(), "ab"));
  }
  std::vector<std::uint64_t> got;
  const auto end = std::chrono::steady_clock::now() + kWakeLimit;
  while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
    for (std::uint64_t k : wait(100, 7)) got.push_back(k);
  }
  EXPECT_TRUE(wait(100).empty());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Armed while the wait is under way: the wait sees it.
  const Socket late = pairs[1].server.get();
  std::thread arm([&] {
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(plat::pollerArm(poller_, late, 1001), 0);
    EXPECT_TRUE(sendAll(pairs[1].client.get(), "late"));
  });
  EXPECT_TRUE(reported(1001));
  arm.join();
}

// A wake ends the wait under way, and one that comes first ends the next.
TEST_F(Polled, WakeEndsTheWaitUnderWayOrTheNext) {
  Worker waiter([&] {
    std::uint64_t key = 0;
    return std::int64_t{plat::pollerWait(poller_, &key, 1, -1)};
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(waiter.done());
  ASSERT_EQ(plat::pollerWake(poller_), 0);
  ASSERT_TRUE(waiter.finishesWithin(kWakeLimit));
  EXPECT_EQ(waiter.result(), 0);

  ASSERT_EQ(plat::pollerWake(poller_), 0);
  Worker next([&] {
    std::uint64_t key = 0;
    return std::int64_t{plat::pollerWait(poller_, &key, 1, -1)};
  });
  ASSERT_TRUE(next.finishesWithin(kWakeLimit));
  EXPECT_EQ(next.result(), 0);
}

// Each of the poller's calls reports a system failure as its negated error.
TEST_F(Polled, FailedSystemCallsReportTheirError) {
  if (!plat::fault::kEnabled) GTEST_SKIP() << "built without ZELK_FAULTS";
#if defined(_WIN32)
  constexpr int kErr = 10055;  // WSAENOBUFS
#else
  constexpr int kErr = ENOBUFS;
#endif
  using plat::fault::Call;
  Pair p = connectedPair();
  ASSERT_TRUE(sendAll(p.client.get(), "x"));
  std::uint64_t key = 0;
  const struct {
    Call call;
    std::function<int()> run;
  } cases[] = {
      {Call::pollerCreate,
       [] {
         plat::Poller* other = nullptr;
         const int rc = plat::pollerCreate(&other);
         EXPECT_EQ(other, nullptr);
         return rc;
       }},
      {Call::pollerArm, [&] { return plat::pollerArm(poller_, p.server.get(), 1); }},
      {Call::pollerWait, [&] { return plat::pollerWait(poller_, &key, 1, 0); }},
      {Call::pollerWake, [&] { return plat::pollerWake(poller_); }},
      {Call::pollerForget, [&] { return plat::pollerForget(poller_, p.server.get()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::fault::callName(c.call));
    plat::fault::failNth(c.call, 1, kErr);
    EXPECT_EQ(c.run(), -kErr);
  }
  // Nothing was armed by the failed arming; the socket is still there to arm.
  ASSERT_EQ(plat::pollerArm(poller_, p.server.get(), 2), 0);
  EXPECT_TRUE(reported(2));
}

TEST(PlatTimer, FiresPeriodicallyUntilKilled) {
  TimerLog log;
  const unsigned id = plat::timerSet(30, onTick, reinterpret_cast<std::uintptr_t>(&log));
  ASSERT_NE(id, 0u) << plat::lastSysError();
  ASSERT_TRUE(eventually([&] { return log.firings >= 3; }));
  plat::timerKill(id);
  const int atKill = log.firings;

  EXPECT_EQ(log.idSeen, id);
  EXPECT_EQ(log.userSeen, reinterpret_cast<std::uintptr_t>(&log));
  EXPECT_TRUE(log.extrasZero);

  // One firing that was already running may still finish; none starts.
  std::this_thread::sleep_for(300ms);
  const int settled = log.firings;
  EXPECT_LE(settled, atKill + 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.firings, settled);

  plat::timerKill(id);  // an id no longer known is ignored
}

TEST(PlatTimer, KillFromInsideTheCallback) {
  TimerLog log;
  log.killAt = 2;
  const unsigned id = plat::timerSet(20, onTick, reinterpret_cast<std::uintptr_t>(&log));
  ASSERT_NE(id, 0u) << plat::lastSysError();
  ASSERT_TRUE(eventually([&] { return log.firings >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.firings, 2);
}

// -------------------------------------------------------------------- time --

// A firing under way when the timer is stopped from another thread has ended
// by the time the stop returns: a library whose records are ended may be
// unloaded, and no callback runs in it afterwards.
struct SlowFiring {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

void PLAT_TIMERCALL onSlowTick(unsigned, unsigned, std::uintptr_t user, std::uintptr_t,
                               std::uintptr_t) {
  auto* f = reinterpret_cast<SlowFiring*>(user);
  ++f->started;
  std::this_thread::sleep_for(400ms);
  ++f->finished;
}

TEST(PlatTimer, KillWaitsForAFiringUnderWay) {
  SlowFiring f;
  const unsigned id = plat::timerSet(20, onSlowTick, reinterpret_cast<std::uintptr_t>(&f));
  ASSERT_NE(id, 0u) << plat::lastSysError();
  ASSERT_TRUE(eventually([&] { return f.started >= 1; }, 30s));
  plat::timerKill(id);
  const int started = f.started;
  EXPECT_EQ(f.finished.load(), started) << "a callback still runs after the stop returned";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.started.load(), started) << "a firing started after the stop";
}

TEST(PlatTime, TickCountAdvancesWithSleep) {
  const std::uint32_t t0 = plat::tickCount();
  plat::sleepMs(200);
  const std::uint32_t elapsed = plat::tickCount() - t0;  // wraps like the clock
  // The tick count may move in steps of a scheduler tick (about 16 ms), and
  // under Wine it is a copy the server refreshes, which lags further when an
  // emulated processor stalls (the i686 machine). Milliseconds all the same.
  EXPECT_GE(elapsed, 100u);
  EXPECT_LT(elapsed, 60000u);
}

TEST(PlatTime, LocalTimeMatchesTheCalendarClock) {
  plat::LocalTime t{};
  plat::localTime(&t);
  EXPECT_GE(t.year, 2000);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 60);
  EXPECT_GE(t.millis, 0);
  EXPECT_LE(t.millis, 999);

  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  const double apart = std::difftime(std::mktime(&tm), std::time(nullptr));
  EXPECT_LT(apart < 0 ? -apart : apart, 5.0);
}

}  // namespace
