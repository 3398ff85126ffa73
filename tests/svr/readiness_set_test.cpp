// The readiness set's exports, called as the JVM would call them with a fake
// JNIEnv, built into this program with the server's sources (so the fault
// seam armed here is the one the exports use): one report per add of a
// whole frame, gathered without a worker; the idle and progress limits with
// one line each; the set's end; its failures.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "marlovex_corvane_zelkTcpSvr.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace {

using namespace std::chrono_literals;
using plat::fault::Call;
using wire::Bytes;

#if defined(_WIN32)
constexpr int kNoBufs = WSAENOBUFS;
#else
constexpr int kNoBufs = ENOBUFS;
#endif

// Step codes of the set's lines (the failure exports' high 32 bits).
constexpr jint kStepIdle = 33;
constexpr jint kStepSlowFrame = 34;
constexpr jint kStepWait = 35;
constexpr jint kStepArm = 36;
constexpr jint kStepInit = 37;
constexpr jint kStepRecvLength = 3;
jint stepOf(jlong packed) { return static_cast<jint>(packed >> 32); }
jint errorOf(jlong packed) { return static_cast<jint>(packed); }

// Long enough that only a set that never reports misses it.
constexpr auto kReportLimit = 10s;

std::vector<std::string> logLines() {
  std::vector<std::string> out;
  std::ifstream in("svrError.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > 18 ? line.substr(18) : line);
  }
  return out;
}

// The client end of one connection over 127.0.0.1.
struct Peer {
  wire::SocketLibrary use;
  plat::Socket s = plat::sockCreate();
  explicit Peer(int port) {
    const plat::SockAddrIn a = wire::loopback(port);
    EXPECT_EQ(plat::sockConnect(s, &a), 0) << "connect to port " << port;
  }
  ~Peer() { closeNow(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void closeNow() {
    if (s != plat::kNoSocket) (void)plat::sockClose(s);
    s = plat::kNoSocket;
  }
  void send(const Bytes& b) const { wire::sendAll(s, b); }
  wire::Frame readFrame() const { return wire::readFrame(s); }
  // True when the server ended the connection (end of stream or a reset).
  bool ended() const {
    std::uint8_t b;
    return plat::sockRecv(s, &b, 1) <= 0;
  }
};

class ReadySet : public ::testing::Test {
 protected:
  fakejni::Env env;
  JNIEnv* jni = env.jni();
  jint listener = 0;
  int port = 0;
  std::size_t logMark = 0;
  std::vector<std::unique_ptr<Peer>> peers;

  void SetUp() override {
    plat::fault::reset();
    logMark = logLines().size();
    // A free port: one the system picks for a socket of the test's own.
    {
      wire::SocketLibrary use;
      plat::Socket s = plat::sockCreate();
      plat::SockAddrIn a{};
      a.family = plat::kAfInet;
      ASSERT_EQ(plat::sockBind(s, &a), 0);
      port = plat::sockLocalPort(s);
      (void)plat::sockClose(s);
    }
    listener = Java_marlovex_corvane_zelkTcpSvr_jnSvInit(jni, nullptr, port);
    ASSERT_NE(listener, 0);
  }
  void TearDown() override {
    plat::fault::reset();
    peers.clear();
    if (listener != 0) Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(jni, nullptr, listener);
    EXPECT_EQ(env.pending(), fakejni::Exception::None);
  }

  jint init(jint idleMs, jint progressMs) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSetInit(jni, nullptr, idleMs, progressMs);
  }
  jint add(jint set, jint c) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSetAdd(jni, nullptr, set, c);
  }
  jint term(jint set) { return Java_marlovex_corvane_zelkTcpSvr_jnSvSetTerm(jni, nullptr, set); }
  jint wake(jint set) { return Java_marlovex_corvane_zelkTcpSvr_jnSvSetWake(jni, nullptr, set); }
  std::vector<jint> wait(jint set, int timeoutMs, int room = 64, jint* rc = nullptr) {
    jintArray a = env.intArray(room);
    const jint n = Java_marlovex_corvane_zelkTcpSvr_jnSvSetWait(jni, nullptr, set, a, timeoutMs);
    if (rc) *rc = n;
    std::vector<jint> all = env.ints(a);
    all.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return all;
  }
  jlong lastFailure(jint c) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(jni, nullptr, c);
  }
  Bytes recv(jint c) {
    jbyteArray a = Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(jni, nullptr, c);
    return a ? env.bytes(a) : Bytes{};
  }
  jint send(jint c, const Bytes& b) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSend(
        jni, nullptr, c, env.array(b.data(), static_cast<jsize>(b.size())),
        static_cast<jint>(b.size()));
  }

  // A peer connects and the server takes its connection.
  jint connect() {
    peers.push_back(std::make_unique<Peer>(port));
    const jint h = Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(jni, nullptr, listener);
    EXPECT_GT(h, 0);
    return h;
  }
  Peer& peer(std::size_t i) { return *peers.at(i); }

  // Waits until `want` entries were reported (or the report limit passed).
  std::vector<jint> reports(jint set, std::size_t want) {
    std::vector<jint> got;
    const auto end = std::chrono::steady_clock::now() + kReportLimit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      for (jint h : wait(set, 100)) got.push_back(h);
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  std::vector<std::string> newLines() const {
    auto all = logLines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logMark), all.end());
  }
  static int count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.compare(0, prefix.size(), prefix) == 0;
    }));
  }
};

// A connection is reported once its frame is whole, however its bytes
// come, once per add; the receive then takes the frame without waiting and
// the answer goes back on the connection; a peer's close is reported too,
// and the receive says so.
TEST_F(ReadySet, ReportsEachWholeFrameOncePerAdd) {
  const jint set = init(0, 0);
  ASSERT_NE(set, 0);
  const jint whole = connect(), pieces = connect(), closing = connect(), quiet = connect();
  for (jint c : {whole, pieces, closing, quiet}) ASSERT_EQ(add(set, c), 0);

  const Bytes payload = wire::pattern(3000, 7);
  const Bytes sent = wire::frame(0x41, payload);
  peer(0).send(sent);
  // In pieces: two bytes of the length, the rest of the header, then the
  // payload; nothing is reported before the last piece.
  peer(1).send(Bytes(sent.begin(), sent.begin() + 2));
  EXPECT_EQ(reports(set, 1), std::vector<jint>{whole});
  peer(1).send(Bytes(sent.begin() + 2, sent.begin() + 8));
  EXPECT_TRUE(wait(set, 200).empty()) << "reported with the header only";
  peer(1).send(Bytes(sent.begin() + 8, sent.end()));
  EXPECT_EQ(reports(set, 1), std::vector<jint>{pieces});
  peer(2).closeNow();
  EXPECT_EQ(reports(set, 1), std::vector<jint>{closing});

  for (jint c : {whole, pieces}) {
    EXPECT_EQ(recv(c), payload);
    EXPECT_EQ(Java_marlovex_corvane_zelkTcpSvr_jnSvGetComp(jni, nullptr, c), 0x41);
    EXPECT_EQ(send(c, Bytes{'o', 'k'}), 0);
  }
  for (std::size_t i : {0u, 1u}) {
    const wire::Frame answer = peer(i).readFrame();
    EXPECT_EQ(answer.payload, (Bytes{'o', 'k'}));
    EXPECT_EQ(answer.comp, 0x41);
  }
  EXPECT_TRUE(recv(closing).empty());
  EXPECT_EQ(stepOf(lastFailure(closing)), kStepRecvLength);
  EXPECT_EQ(errorOf(lastFailure(closing)), 0);

  // Not added again: a second frame waits for the add.
  peer(0).send(sent);
  EXPECT_TRUE(wait(set, 200).empty());
  ASSERT_EQ(add(set, whole), 0);
  EXPECT_EQ(reports(set, 1), std::vector<jint>{whole});
  EXPECT_EQ(recv(whole), payload);

  EXPECT_EQ(term(set), 0);
  // The quiet connection was still in the set: closed by the end, no line.
  EXPECT_TRUE(peer(3).ended());
  for (jint c : {whole, pieces, closing})
    Java_marlovex_corvane_zelkTcpSvr_jnSvClose(jni, nullptr, c);
  const auto lines = newLines();
  EXPECT_EQ(count(lines, "comTcpSvr:"), 0) << lines.size();
  EXPECT_EQ(count(lines, "comTcpApi:closeSvTcp()"), 0);
}

// The receive into the caller's memory takes a gathered frame whole, keeps
// one too long for its room (gathered bytes and all) for the next receive,
// and a frame kept before the add is gathered from where it stopped; a
// frame left whole in the record is reported again as soon as it is added.
TEST_F(ReadySet, GatheredAndKeptFramesMeetInTheReceiveIntoCallerMemory) {
  constexpr jlong kKept = jlong{1} << 40;
  const Bytes payload = wire::pattern(3000, 11);
  const Bytes sent = wire::frame(0x22, payload);
  for (bool keptBeforeAdd : {false, true}) {
    SCOPED_TRACE(keptBeforeAdd ? "kept before the add" : "gathered, then kept");
    const jint set = init(0, 0);
    ASSERT_NE(set, 0);
    const jint c = connect();
    Peer& p = *peers.back();
    const Bytes zeros(4000);
    jbyteArray small = env.array(zeros.data(), 100);
    jbyteArray big = env.array(zeros.data(), 4000);
    auto recvInto = [&](jbyteArray into, jint room) {
      return Java_marlovex_corvane_zelkTcpSvr_jnSvRecvInto(jni, nullptr, c, into, 0, room);
    };
    if (keptBeforeAdd) {
      p.send(Bytes(sent.begin(), sent.begin() + 1000));
      EXPECT_EQ(recvInto(small, 100), kKept | 3000);
      ASSERT_EQ(add(set, c), 0);
      p.send(Bytes(sent.begin() + 1000, sent.end()));
    } else {
      ASSERT_EQ(add(set, c), 0);
      p.send(sent);
    }
    ASSERT_EQ(reports(set, 1), std::vector<jint>{c});
    if (!keptBeforeAdd) {
      EXPECT_EQ(recvInto(small, 100), kKept | 3000);
      // Added again with the whole frame in the record and nothing more to
      // come from the peer: reported at once, not when more bytes arrive.
      ASSERT_EQ(add(set, c), 0);
      ASSERT_EQ(reports(set, 1), std::vector<jint>{c});
    }
    EXPECT_EQ(recvInto(big, 4000), (jlong{0x22} << 32) | 3000);
    const Bytes got = env.bytes(big);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3000), payload);
    EXPECT_EQ(term(set), 0);
    Java_marlovex_corvane_zelkTcpSvr_jnSvClose(jni, nullptr, c);
  }
}

// Idle connections and a frame trickled too slowly are closed by the set,
// each with one line and reported negated, while a working peer is served
// throughout; connections not over a limit stay.
TEST_F(ReadySet, LimitsCloseOverdueConnectionsWithOneLineEach) {
  constexpr int kIdle = 200;
  constexpr jint kIdleMs = 400, kProgressMs = 400;
  const jint set = init(kIdleMs, kProgressMs);
  ASSERT_NE(set, 0);
  std::vector<jint> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect());
    ASSERT_EQ(add(set, idle.back()), 0);
  }
  const jint slow = connect();
  ASSERT_EQ(add(set, slow), 0);
  const jint working = connect();
  ASSERT_EQ(add(set, working), 0);
  Peer& slowPeer = peer(kIdle);
  Peer& workingPeer = peer(kIdle + 1);

  // The slow peer trickles a frame a byte at a time, slower than its limit
  // allows; the working peer keeps sending frames and reading the answers.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const Bytes f = wire::frame(1, wire::pattern(20, 1));
    for (std::uint8_t b : f) {
      if (stop || !wire::trySendAll(slowPeer.s, &b, 1)) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::atomic<int> answered{0};
  std::thread client([&] {
    const Bytes f = wire::frame(2, wire::pattern(64, 2));
    while (!stop) {
      if (!wire::trySendAll(workingPeer.s, f.data(), f.size())) break;
      if (workingPeer.readFrame().payload.size() != 64) break;
      ++answered;
    }
  });

  std::map<jint, int> closed;  // negated reports
  int served = 0;
  const auto end = std::chrono::steady_clock::now() + kReportLimit;
  while (closed.size() < static_cast<std::size_t>(kIdle + 1) &&
         std::chrono::steady_clock::now() < end) {
    for (jint h : wait(set, 100)) {
      if (h < 0) {
        ++closed[-h];
        continue;
      }
      if (h != working) {
        const std::size_t got = recv(h).size();
        ADD_FAILURE() << "only the working peer's frames are whole; " << h << " (slow " << slow
                      << ") received " << got << " bytes, failure step " << stepOf(lastFailure(h))
                      << " error " << errorOf(lastFailure(h));
        Java_marlovex_corvane_zelkTcpSvr_jnSvClose(jni, nullptr, h);
        ++closed[h];
        continue;
      }
      ASSERT_EQ(recv(h).size(), 64u);
      ASSERT_EQ(send(h, wire::pattern(64, 3)), 0);
      ASSERT_EQ(add(set, h), 0);
      ++served;
    }
  }
  stop = true;
  trickle.join();
  (void)plat::sockInterrupt(workingPeer.s);  // ends the client's read
  client.join();

  EXPECT_EQ(closed.size(), static_cast<std::size_t>(kIdle + 1));
  for (jint h : idle) EXPECT_EQ(closed[h], 1) << h;
  EXPECT_EQ(closed[slow], 1);
  EXPECT_EQ(closed.count(working), 0u);
  EXPECT_GT(served, 0);
  for (int i = 0; i <= kIdle; ++i) EXPECT_TRUE(peer(static_cast<std::size_t>(i)).ended()) << i;
  // A negated handle names nothing any more.
  EXPECT_EQ(add(set, idle[0]), -1);

  const auto lines = newLines();
  EXPECT_EQ(count(lines, "comTcpSvr:jnSvSetWait() idle connection closed("), kIdle);
  EXPECT_EQ(count(lines, "comTcpSvr:jnSvSetWait() slow frame closed("), 1);
  EXPECT_EQ(static_cast<int>(lines.size()), kIdle + 1) << "no other line";
  EXPECT_EQ(term(set), 0);
  Java_marlovex_corvane_zelkTcpSvr_jnSvClose(jni, nullptr, working);
}

// The end wakes a wait under way; a wake ends one wait; the accept a
// listener's term ended is dropped by the set without a line.
TEST_F(ReadySet, EndAndWakeReturnWaitsAndAFailedAcceptIsDroppedQuietly) {
  const jint set = init(0, 0);
  ASSERT_NE(set, 0);
  ASSERT_EQ(wake(set), 0);
  jint rc = -9;
  EXPECT_TRUE(wait(set, -1, 4, &rc).empty());
  EXPECT_EQ(rc, 0);

  std::atomic<jint> accepted{-1};
  // The handle by value: the fixture's member is cleared below while the
  // accept is still inside.
  std::thread acceptor([&, l = listener] {
    accepted = Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(env.jni(), nullptr, l);
  });
  std::this_thread::sleep_for(200ms);
  Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(jni, nullptr, listener);
  listener = 0;
  acceptor.join();
  ASSERT_GT(accepted.load(), 0);
  EXPECT_EQ(add(set, accepted), -2);
  EXPECT_EQ(add(set, accepted), -1) << "the handle is gone";

  std::atomic<jint> waited{-9};
  fakejni::Env own;
  std::thread waiter([&] {
    jintArray a = own.intArray(4);
    waited = Java_marlovex_corvane_zelkTcpSvr_jnSvSetWait(own.jni(), nullptr, set, a, -1);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(term(set), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(add(set, 1), -1);
  EXPECT_EQ(wait(set, 0, 4, &rc).size(), 0u);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(count(newLines(), "comTcpApi:closeSvTcp()"), 0);
}

// A failed system call of the poller fails the export that made it, with
// its line and the cause kept where the failure exports find it.
TEST_F(ReadySet, FailedPollerCallsFailTheirExport) {
  if (!plat::fault::kEnabled) GTEST_SKIP() << "built without ZELK_FAULTS";
  plat::fault::failNth(Call::pollerCreate, 1, kNoBufs);
  EXPECT_EQ(init(0, 0), 0);
  EXPECT_EQ(stepOf(lastFailure(0)), kStepInit);
  EXPECT_EQ(errorOf(lastFailure(0)), kNoBufs);

  const jint set = init(0, 0);
  ASSERT_NE(set, 0);
  const jint c = connect();
  plat::fault::failNth(Call::pollerArm, 1, kNoBufs);
  EXPECT_EQ(add(set, c), -1);
  EXPECT_EQ(stepOf(lastFailure(c)), kStepArm);
  EXPECT_EQ(errorOf(lastFailure(c)), kNoBufs);
  ASSERT_EQ(add(set, c), 0) << "the connection is still there to add";

  plat::fault::failNth(Call::pollerWait, 1, kNoBufs);
  jint rc = 0;
  EXPECT_TRUE(wait(set, 100, 4, &rc).empty());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(stepOf(lastFailure(0)), kStepWait);
  EXPECT_EQ(errorOf(lastFailure(0)), kNoBufs);
  // The set goes on working after a failed wait.
  peer(0).send(wire::frame(1, Bytes{'x'}));
  EXPECT_EQ(reports(set, 1), std::vector<jint>{c});

  const auto lines = newLines();
  EXPECT_EQ(count(lines, "comTcpSvr:jnSvSetInit() poller failed("), 1);
  EXPECT_EQ(count(lines, "comTcpSvr:jnSvSetAdd() watch failed("), 1);
  EXPECT_EQ(count(lines, "comTcpSvr:jnSvSetWait() wait failed("), 1);
  EXPECT_EQ(term(set), 0);
  Java_marlovex_corvane_zelkTcpSvr_jnSvClose(jni, nullptr, c);
}

}  // namespace
