// The server library's exports, called as the JVM would call them, with a
// fake JNIEnv: the real zelkSvr shared library against a peer made of plain
// platform sockets. Built for Linux and for Windows, where it runs under wine.
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

extern "C" {
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvInit(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSelect(JNIEnv*, jclass, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvGetComp(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSend(JNIEnv*, jclass, jint, jbyteArray,
                                                                 jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvClose(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(JNIEnv*, jclass, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvFailureLine(JNIEnv*, jclass,
                                                                              jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvErrorText(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecvInto(JNIEnv*, jclass, jint,
                                                                      jbyteArray, jint, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecvDirect(JNIEnv*, jclass, jint,
                                                                        jobject, jint, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSendFrom(JNIEnv*, jclass, jint,
                                                                     jbyteArray, jint, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSendDirect(JNIEnv*, jclass, jint,
                                                                       jobject, jint, jint);
}

namespace {

using wire::Bytes;
using wire::Frame;
using wire::frame;
using wire::header;
using wire::pattern;
using namespace std::chrono_literals;

// Runs f on a thread of its own and waits at most limit for its result; a
// call that blocks for good shows as nullopt instead of hanging the suite.
// The thread is left behind then: the test has failed anyway.
template <class F>
auto within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  std::thread([done, f] { done->set_value(f()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// ------------------------------------------------------------- the exports --

// The exports with the JNIEnv of one thread; the class argument is never used.
struct Svr {
  JNIEnv* env;
  jint init(jint port) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvInit(env, nullptr, port);
  }
  jint accept(jint l) const { return Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(env, nullptr, l); }
  jint select(jint c) const { return Java_marlovex_corvane_zelkTcpSvr_jnSvSelect(env, nullptr, c); }
  jbyteArray recv(jint c) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(env, nullptr, c);
  }
  jint comp(jint c) const { return Java_marlovex_corvane_zelkTcpSvr_jnSvGetComp(env, nullptr, c); }
  jint send(jint c, jbyteArray m, jint n) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSend(env, nullptr, c, m, n);
  }
  jint close(jint c) const { return Java_marlovex_corvane_zelkTcpSvr_jnSvClose(env, nullptr, c); }
  jint term(jint l) const { return Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(env, nullptr, l); }
  jlong lastFailure(jint c) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(env, nullptr, c);
  }
  jbyteArray failureLine(jint c) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvFailureLine(env, nullptr, c);
  }
  jbyteArray errorText(jint e) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvErrorText(env, nullptr, e);
  }
  jlong recvInto(jint c, jbyteArray into, jint offset, jint room) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvRecvInto(env, nullptr, c, into, offset, room);
  }
  jlong recvDirect(jint c, jobject into, jint offset, jint room) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvRecvDirect(env, nullptr, c, into, offset, room);
  }
  jint sendFrom(jint c, jbyteArray from, jint offset, jint length) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSendFrom(env, nullptr, c, from, offset, length);
  }
  jint sendDirect(jint c, jobject from, jint offset, jint length) const {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvSendDirect(env, nullptr, c, from, offset, length);
  }
};

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The step codes the failure exports give (one per message of the log).
constexpr jint kStepRecvLength = 3;
constexpr jint kStepRecvLengthInvalid = 4;
constexpr jint kStepRecvData = 5;
constexpr jint kStepBind = 11;
jint stepOf(jlong packed) { return static_cast<jint>(packed >> 32); }
jint errorOf(jlong packed) { return static_cast<jint>(packed); }

// ----------------------------------------------------------------- the peer --

// The test's own use of the socket library: each of its sockets holds a
// start-up of its own, so that the count the exports keep (every jnSvInit
// adds one, every jnSvTerm removes one) is what each test says it is.
using SocketLibraryUse = wire::SocketLibrary;

// A listening socket on all interfaces, on a port the system picks.
struct Holder {
  SocketLibraryUse use;
  plat::Socket s = plat::sockCreate();
  int port = -1;
  Holder() {
    plat::SockAddrIn a{};  // port 0, any address
    a.family = plat::kAfInet;
    EXPECT_EQ(plat::sockBind(s, &a), 0);
    EXPECT_EQ(plat::sockListen(s, 5), 0);
    port = plat::sockLocalPort(s);
  }
  ~Holder() { release(); }
  void release() {
    if (s != plat::kNoSocket) (void)plat::sockClose(s);
    s = plat::kNoSocket;
  }
};

int freePort() { return Holder().port; }

// The client end of one connection over 127.0.0.1.
struct Peer {
  SocketLibraryUse use;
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
  Frame readFrame() const { return wire::readFrame(s); }
  // True when the server ended the connection in order (end of stream).
  bool atEnd() const {
    std::uint8_t b;
    return plat::sockRecv(s, &b, 1) == 0;
  }
};

// ------------------------------------------------------------------ the log --

std::vector<std::string> logLines() {
  std::vector<std::string> out;
  std::ifstream in("svrError.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// "message(number)" of a line "<17 digits>:message(number)"; "" if malformed.
std::string messageOf(const std::string& line) {
  if (line.size() < 21 || line[17] != ':' || line.back() != ')') return "";
  for (int i = 0; i < 17; ++i) {
    if (line[i] < '0' || line[i] > '9') return "";
  }
  return line.substr(18);
}

// ------------------------------------------------------------------ fixture --

class SvrExports : public ::testing::Test {
 protected:
  fakejni::Env env;
  Svr svr{env.jni()};
  int port = 0;
  jint listener = 0;
  std::size_t logMark = 0;
  std::vector<jint> conns;
  std::vector<std::unique_ptr<Peer>> peers;

  void SetUp() override {
    logMark = logLines().size();
    port = freePort();
    listener = svr.init(port);
    ASSERT_NE(listener, 0) << "jnSvInit(" << port << ")";
  }

  void TearDown() override {
    for (jint c : conns) svr.close(c);
    peers.clear();
    if (listener != 0) {
      EXPECT_EQ(svr.term(listener), 0);
    }
    EXPECT_EQ(env.pending(), fakejni::Exception::None) << fakejni::exceptionName(env.pending());
  }

  struct Conn {
    jint h;
    Peer* peer;
  };

  Conn connect() {
    peers.push_back(std::make_unique<Peer>(port));
    // The connection waits in the backlog: the accept returns at once.
    jint h = svr.accept(listener);
    EXPECT_NE(h, 0);
    conns.push_back(h);
    return {h, peers.back().get()};
  }

  void close(const Conn& c) {
    EXPECT_EQ(svr.close(c.h), 0);
    std::erase(conns, c.h);
  }

  // Lines written since the test began, as "message(number)".
  std::vector<std::string> newLines() const {
    auto all = logLines();
    std::vector<std::string> out;
    for (std::size_t i = logMark; i < all.size(); ++i) {
      std::string m = messageOf(all[i]);
      EXPECT_NE(m, "") << "log line format: " << all[i];
      out.push_back(m);
    }
    return out;
  }

  static int count(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  Bytes bytes(jbyteArray a) const { return a ? env.bytes(a) : Bytes{}; }
  jbyteArray array(const Bytes& b) { return env.array(b.data(), static_cast<jsize>(b.size())); }

  // jnSvSelect, which must find data, then jnSvRecv.
  jbyteArray selectRecv(jint h) const {
    EXPECT_EQ(svr.select(h), 0);
    return svr.recv(h);
  }
};

// ---------------------------------------------------------------- the tests --

TEST_F(SvrExports, RoundTripEchoesTheLastComp) {
  Conn c = connect();
  EXPECT_EQ(svr.comp(c.h), 0) << "before the first frame";

  // Before any frame arrived an answer carries comp 0 and zero reserved bytes.
  ASSERT_EQ(svr.send(c.h, env.array("first"), 5), 0);
  Frame f = c.peer->readFrame();
  EXPECT_EQ(f.length, 5);
  EXPECT_EQ(f.comp, 0);
  EXPECT_EQ(f.reserved, Bytes(3, 0));

  struct Case {
    std::uint8_t wire;
    jint comp;
  };
  const Case cases[] = {{0x80, -128}, {0xFF, -1}, {0x7F, 127}, {0x01, 1}, {0x00, 0}};
  unsigned round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("comp byte " + std::to_string(k.wire));
    Bytes question = pattern(100 + round, round);
    c.peer->send(frame(k.wire, question, 1, 2, 3));
    jbyteArray got = selectRecv(c.h);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got), question);
    EXPECT_EQ(svr.comp(c.h), k.comp);

    // Only the first length bytes of the array go out.
    Bytes answer = pattern(7 + round, 99 - round);
    Bytes longer = answer;
    longer.resize(answer.size() + 10, 0xEE);
    ASSERT_EQ(svr.send(c.h, array(longer), static_cast<jint>(answer.size())), 0);
    f = c.peer->readFrame();
    EXPECT_EQ(f.length, static_cast<std::int32_t>(answer.size()));
    EXPECT_EQ(f.comp, k.wire) << "the answer carries the received comp";
    EXPECT_EQ(f.reserved, (Bytes{1, 2, 3})) << "reserved bytes as last received";
    EXPECT_EQ(f.payload, answer);
    ++round;
  }

  // Half-close and graceful close: the peer reads an orderly end of stream.
  close(c);
  EXPECT_TRUE(c.peer->atEnd());
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, FrameInSegmentsAfterSelectIsReceivedWhole) {
  Conn c = connect();
  // Twice on one connection: the second wait follows a completed one.
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes payload = pattern(3000, round);
    Bytes wire = frame(0x42, payload);
    std::thread writer([&] {
      // A few header bytes end the wait; the rest trickles in behind them.
      c.peer->send(Bytes(wire.begin(), wire.begin() + 3));
      std::this_thread::sleep_for(100ms);
      for (std::size_t i = 3; i < wire.size(); i += 97) {
        std::size_t end = std::min(i + 97, wire.size());
        c.peer->send(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(i),
                           wire.begin() + static_cast<std::ptrdiff_t>(end)));
        std::this_thread::sleep_for(2ms);
      }
    });
    jbyteArray got = selectRecv(c.h);
    writer.join();
    ASSERT_NE(got, nullptr) << "a frame in segments failed after the wait";
    EXPECT_EQ(bytes(got), payload);

    // An answer larger than the socket buffers goes out whole while the peer
    // is slow to read: the send waits for room instead of failing.
    Bytes answer = pattern(65536, round);
    jbyteArray arr = array(answer);
    // The env serves the sending thread alone meanwhile: this one only reads.
    auto sent = std::async(std::launch::async, [&] { return svr.send(c.h, arr, 65536); });
    std::this_thread::sleep_for(200ms);
    Frame f = c.peer->readFrame();
    EXPECT_EQ(sent.get(), 0);
    EXPECT_EQ(f.payload, answer);
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, MessageLengthLimits) {
  Conn c = connect();
  // The receive limit: 65544 bytes arrive whole.
  Bytes big = pattern(65544, 7);
  c.peer->send(frame(9, big));
  jbyteArray got = selectRecv(c.h);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(bytes(got), big);

  Bytes msg = pattern(70000, 3);
  jbyteArray arr = array(msg);
  // Refused lengths: nothing is copied, sent or logged.
  for (jint len : {65537, 65544, 70000, -1, INT_MIN}) {
    EXPECT_EQ(svr.send(c.h, arr, len), -2) << "length " << len;
  }
  // The send limit: 65536 bytes go out whole.
  ASSERT_EQ(svr.send(c.h, arr, 65536), 0);
  Frame f = c.peer->readFrame();
  EXPECT_EQ(f.length, 65536);
  EXPECT_EQ(f.comp, 9);
  EXPECT_EQ(f.payload, Bytes(msg.begin(), msg.begin() + 65536));

  // Length 0: a frame of the header alone.
  ASSERT_EQ(svr.send(c.h, arr, 0), 0);
  f = c.peer->readFrame();
  EXPECT_EQ(f.length, 0);
  EXPECT_EQ(f.comp, 9);

  // None of the refused sends is on the wire: the next bytes are this frame.
  ASSERT_EQ(svr.send(c.h, env.array("end"), 3), 0);
  EXPECT_EQ(c.peer->readFrame().payload, (Bytes{'e', 'n', 'd'}));
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, NullOrShortArraySendsNothing) {
  Conn c = connect();
  // A null array never reaches the copy: -1 and no exception.
  EXPECT_EQ(svr.send(c.h, nullptr, 5), -1);
  EXPECT_EQ(svr.send(c.h, nullptr, 0), -1);
  EXPECT_EQ(env.pending(), fakejni::Exception::None);
  // A short array: the copy's exception stays pending for Java, and the
  // export makes no further JNI call (the fake env aborts if it does).
  for (auto [size, len] : {std::pair{3, 4}, std::pair{0, 1}}) {
    EXPECT_EQ(svr.send(c.h, env.array(Bytes(size, 1).data(), size), len), -1);
    EXPECT_EQ(env.pending(), fakejni::Exception::ArrayIndexOutOfBounds);
    env.clearPending();
  }
  // Nothing went out: the next frame on the wire is this one.
  ASSERT_EQ(svr.send(c.h, env.array("ok"), 2), 0);
  EXPECT_EQ(c.peer->readFrame().payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, ReceiveWithoutRoomForTheArrayReturnsNull) {
  Conn c = connect();
  c.peer->send(frame(6, Bytes{1, 2, 3}));
  env.failNextNewByteArray();
  EXPECT_EQ(selectRecv(c.h), nullptr);
  EXPECT_EQ(env.pending(), fakejni::Exception::OutOfMemory);
  env.clearPending();
  // The frame itself was received: its comp counts.
  EXPECT_EQ(svr.comp(c.h), 6);
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, InvalidLengthFromThePeerIsRefused) {
  for (std::int32_t len : {0, -1, 65545}) {
    SCOPED_TRACE("length " + std::to_string(len));
    logMark = logLines().size();
    Conn c = connect();
    c.peer->send(frame(5, Bytes{'v'}));
    ASSERT_NE(selectRecv(c.h), nullptr);
    c.peer->send(header(len, 9));
    c.peer->send(Bytes(16, 0));
    EXPECT_EQ(selectRecv(c.h), nullptr);
    EXPECT_EQ(svr.comp(c.h), 5) << "comp of the last good frame";
    EXPECT_EQ(newLines(), std::vector<std::string>{"cpmTcpFunc:tcpRecv() invalid recvlen(" +
                                                   std::to_string(len) + ")"});
    close(c);
  }
}

TEST_F(SvrExports, PortBeyond16BitsBindsItsLow16Bits) {
  for (jint offset : {65536, -65536, 0x7FFF0000}) {
    int p = freePort();
    jint wide = p + offset;
    SCOPED_TRACE("port " + std::to_string(wide));
    jint l = svr.init(wide);
    ASSERT_NE(l, 0);
    {
      Peer peer(p);
      jint h = svr.accept(l);
      ASSERT_NE(h, 0);
      peer.send(frame(1, Bytes{'h', 'i'}));
      EXPECT_EQ(bytes(selectRecv(h)), (Bytes{'h', 'i'}));
      EXPECT_EQ(svr.close(h), 0);
    }
    EXPECT_EQ(svr.term(l), 0);
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

TEST_F(SvrExports, UnknownHandlesAreRefusedByEveryExport) {
  Conn live = connect();
  // A stale connection handle, then a new connection that may reuse its slot.
  Conn closed = connect();
  close(closed);
  Conn reused = connect();
  // A stale listener handle.
  jint oldListener = svr.init(freePort());
  ASSERT_NE(oldListener, 0);
  EXPECT_EQ(svr.term(oldListener), 0);

  const jint bad[] = {0,
                      closed.h,
                      oldListener,
                      -1,
                      INT_MIN,
                      INT_MAX,
                      live.h ^ 0x40000000 /* its slot, another generation */,
                      live.h + 1000,
                      12345};
  jbyteArray msg = env.array("x");
  for (jint h : bad) {
    SCOPED_TRACE("handle " + std::to_string(h));
    // None of these may block; a waiting accept shows as a failure.
    Svr s = svr;
    EXPECT_EQ(within(60s, [s, h] { return s.accept(h); }), std::optional<jint>(0));
    EXPECT_EQ(svr.select(h), -1);
    EXPECT_EQ(svr.recv(h), nullptr);
    EXPECT_EQ(svr.comp(h), 0);
    EXPECT_EQ(svr.send(h, msg, 1), -1);
    EXPECT_EQ(svr.send(h, msg, 70000), -1) << "the handle is tested before the length";
    EXPECT_EQ(svr.close(h), 0);
    // jnSvTerm ends one start-up whatever the handle: give it one to end.
    (void)plat::sockStartup();
    EXPECT_EQ(svr.term(h), 0);
  }
  // Each kind of handle goes only to its own exports.
  EXPECT_EQ(svr.recv(listener), nullptr);
  EXPECT_EQ(svr.send(listener, msg, 1), -1);
  EXPECT_EQ(svr.select(listener), -1);
  EXPECT_EQ(svr.comp(listener), 0);
  EXPECT_EQ(svr.close(listener), 0);
  Svr s = svr;
  EXPECT_EQ(within(60s, [s, h = live.h] { return s.accept(h); }), std::optional<jint>(0));
  (void)plat::sockStartup();
  EXPECT_EQ(svr.term(live.h), 0);
  EXPECT_EQ(newLines(), std::vector<std::string>{});

  // Everything live still works: both connections and the listener.
  for (const Conn& c : {live, reused}) {
    c.peer->send(frame(2, Bytes{'s'}));
    EXPECT_EQ(bytes(selectRecv(c.h)), Bytes{'s'});
    ASSERT_EQ(svr.send(c.h, env.array("here"), 4), 0);
    EXPECT_EQ(c.peer->readFrame().payload, (Bytes{'h', 'e', 'r', 'e'}));
  }
  Conn another = connect();
  another.peer->send(frame(1, Bytes{'z'}));
  EXPECT_EQ(bytes(selectRecv(another.h)), Bytes{'z'});
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

// Closing a connection while another thread waits on it (the one thing a
// caller must not do, made safe): the waiter wakes, the record is freed when
// it leaves, and the peer sees the connection end.
TEST_F(SvrExports, CloseWakesAThreadWaitingOnTheConnection) {
  Conn c = connect();
  auto done = std::make_shared<std::promise<jint>>();
  auto selected = done->get_future();
  std::thread([done, s = svr, h = c.h] { done->set_value(s.select(h)); }).detach();
  std::this_thread::sleep_for(300ms);  // let it block in the wait
  close(c);
  ASSERT_EQ(selected.wait_for(60s), std::future_status::ready) << "the wait goes on after close";
  EXPECT_EQ(selected.get(), -1) << "a wait ended by the close is a failure on every platform";
  EXPECT_EQ(svr.recv(c.h), nullptr) << "closed handle";
  EXPECT_TRUE(c.peer->atEnd());
  // The woken wait may report its end as a failure (Windows), and the
  // half-close may find the socket already taken away by the wake-up.
  for (const auto& l : newLines()) {
    EXPECT_TRUE(l.rfind("comTcpApi:closeSvTcp() shutdown() failed(", 0) == 0 ||
                l.rfind("comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed(", 0) == 0)
        << l;
  }
}

// Own process (ctest entry svr-exports-term-accept): no record may have been
// released before, so the accept-failure line is held back only by jnSvTerm.
// Nothing else holds a start-up of the socket library here, so jnSvTerm ends
// the last one while the accept still holds the listening socket.
TEST_F(SvrExports, TerminateEndsAPendingAccept) {
  auto done = std::make_shared<std::promise<jint>>();
  auto accepted = done->get_future();
  std::thread([done, l = listener] {
    fakejni::Env own;
    done->set_value(Svr{own.jni()}.accept(l));
  }).detach();
  std::this_thread::sleep_for(500ms);  // let it block in the accept
  EXPECT_EQ(svr.term(listener), 0);
  jint l = listener;
  listener = 0;
  ASSERT_EQ(accepted.wait_for(60s), std::future_status::ready) << "the accept still waits";
  jint h = accepted.get();
  ASSERT_NE(h, 0) << "a failed accept still returns a connection handle";
  EXPECT_EQ(newLines(), std::vector<std::string>{});

  // The handle of a failed accept: every operation fails at once.
  jbyteArray msg = env.array("x");
  EXPECT_EQ(svr.select(h), -1);
  EXPECT_EQ(svr.recv(h), nullptr);
  EXPECT_EQ(svr.send(h, msg, 1), -1);
  EXPECT_EQ(svr.comp(h), 0);
  EXPECT_EQ(svr.close(h), 0);
  auto lines = newLines();
  EXPECT_EQ(count(lines, "comTcpApi:acceptTcp() accept() failed"), 0);
  EXPECT_EQ(count(lines, "comTcpFunc:tcpSelect() WSAEventSelect() failed("), 1);
  EXPECT_EQ(count(lines, "comTcpFunc:tcpRecv() failed to recv length("), 1);
  EXPECT_EQ(count(lines, "comTcpFunc:tcpSend() failed("), 1);
  EXPECT_EQ(count(lines, "comTcpApi:closeSvTcp() shutdown() failed("), 1);
  EXPECT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(svr.recv(h), nullptr) << "closed handle";
  EXPECT_EQ(svr.accept(l), 0) << "terminated listener";

  // The listening socket is gone: the port can be listened on again at once.
  jint again = svr.init(port);
  EXPECT_NE(again, 0);
  EXPECT_EQ(svr.term(again), 0);
}

// Own ctest entry (svr-exports-held-port): waits out the bind retries.
TEST_F(SvrExports, HeldPortFailsAfterThreeBindAttempts) {
  Holder holder;
  jint wide = holder.port + 65536;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(svr.init(wide), 0);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Three attempts with a 2 s pause after each: the retries happened.
  EXPECT_GE(ms, 5000);
  auto lines = newLines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  std::string want = "comTcpApi:initSvTcp() bind() failed,portno(" + std::to_string(wide) + ")(";
  EXPECT_EQ(lines[0].compare(0, want.size(), want), 0) << lines[0];
  // No listener keeps it: the calling thread does, with the line as written.
  jlong f = svr.lastFailure(0);
  EXPECT_EQ(stepOf(f), kStepBind);
  EXPECT_NE(errorOf(f), 0);
  EXPECT_EQ(messageOf(env.text(svr.failureLine(0))), lines[0]);
  // The failed init left one start-up; jnSvTerm(0) ends it.
  EXPECT_EQ(svr.term(0), 0);
  holder.release();
  // No socket of the failed attempts holds the port.
  jint l = svr.init(wide);
  EXPECT_NE(l, 0);
  EXPECT_EQ(svr.term(l), 0);
}

// ------------------------------------------------------- failure causes --

// Each failing step: the step and error the connection keeps, and the line
// the call wrote, exactly as the log holds it (stamp included).
TEST_F(SvrExports, EachFailureKeepsItsStepErrorAndLine) {
  struct Case {
    const char* name;
    void (*peerDoes)(Peer&);
    jint step;
    bool errorBehind;  // a system error lies behind it
  };
  const Case cases[] = {
      {"invalid length", [](Peer& p) { p.send(header(-7, 1)); }, kStepRecvLengthInvalid, false},
      {"peer closed in order", [](Peer& p) { p.closeNow(); }, kStepRecvLength, false},
      {"peer closed in the payload",
       [](Peer& p) {
         p.send(header(10, 1));
         p.send(Bytes{'a', 'b'});
         p.closeNow();
       },
       kStepRecvData, false},
      {"peer reset",
       [](Peer& p) {
         plat::sockSetLinger(p.s, 1, 0);
         p.closeNow();
       },
       kStepRecvLength, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = connect();
    c.peerDoes(*conn.peer);
    EXPECT_EQ(selectRecv(conn.h), nullptr);
    jlong f = svr.lastFailure(conn.h);
    EXPECT_EQ(stepOf(f), c.step);
    if (c.errorBehind) {
      // Wine hands a receive that meets the reset an orderly end instead.
      if (!kWindows) {
        EXPECT_NE(errorOf(f), 0);
      }
    } else {
      EXPECT_EQ(errorOf(f), 0);
    }
    jbyteArray line = svr.failureLine(conn.h);
    ASSERT_NE(line, nullptr);
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(env.text(line), logLines().back());
    // The next call forgets it: a send that goes out leaves none.
    EXPECT_EQ(svr.send(conn.h, array(Bytes{'x'}), 1), c.errorBehind ? -1 : 0);
    if (!c.errorBehind) {
      EXPECT_EQ(svr.lastFailure(conn.h), 0);
      EXPECT_EQ(svr.failureLine(conn.h), nullptr);
    }
    close(conn);
  }
  // Handles that name no connection keep nothing.
  EXPECT_EQ(svr.lastFailure(listener), 0);
  EXPECT_EQ(svr.lastFailure(0x7fff0001), 0);
  EXPECT_EQ(svr.failureLine(0x7fff0001), nullptr);
}

TEST_F(SvrExports, ErrorTextIsTheSystemsOwn) {
  const std::string refused = env.text(svr.errorText(plat::kErrNotConn));
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(refused.back(), '\n');
  EXPECT_NE(refused.back(), ' ');
#ifndef _WIN32
  EXPECT_EQ(refused, std::strerror(plat::kErrNotConn));
#endif
  EXPECT_EQ(env.text(svr.errorText(0x7ffffff0)), "error " + std::to_string(0x7ffffff0));
}

// The concurrency case: connections on threads of their own fail at once,
// each receive on an invalid length of its own; each failure's line is the
// one its call wrote, every time.
TEST_F(SvrExports, ConcurrentFailuresKeepTheirOwnLines) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 250;  // 2000 failures
  std::vector<Conn> conns;
  for (int t = 0; t < kThreads; ++t) conns.push_back(connect());
  std::atomic<int> wrong{0};
  std::vector<std::string> first(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      fakejni::Env own;
      Svr mine{own.jni()};
      for (int i = 0; i < kRounds; ++i) {
        // A bare length: the receive takes its 4 bytes and fails on it.
        std::int32_t bad = -(t * 100000 + i + 1);
        conns[t].peer->send(Bytes(reinterpret_cast<std::uint8_t*>(&bad),
                                  reinterpret_cast<std::uint8_t*>(&bad) + sizeof bad));
        bool ok = mine.recv(conns[t].h) == nullptr;
        jlong f = mine.lastFailure(conns[t].h);
        jbyteArray l = mine.failureLine(conns[t].h);
        std::string line = l ? own.text(l) : "";
        std::string want = "cpmTcpFunc:tcpRecv() invalid recvlen(" + std::to_string(bad) + ")";
        ok =
            ok && stepOf(f) == kStepRecvLengthInvalid && errorOf(f) == 0 && messageOf(line) == want;
        if (!ok && wrong.fetch_add(1) >= 0 && first[t].empty()) first[t] = line + " for " + want;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string example;
  for (auto& f : first)
    if (example.empty()) example = f;
  EXPECT_EQ(wrong.load(), 0) << example;
  EXPECT_EQ(count(newLines(), "cpmTcpFunc:tcpRecv() invalid recvlen("), kThreads * kRounds);
}

}  // namespace

// ------------------------------------------- transfers with the caller's memory --

namespace {

constexpr jlong kKept = jlong{1} << 40;
constexpr std::uint8_t kUntouched = 0xEE;
jint lengthOf(jlong r) { return static_cast<jint>(r & 0xFFFFFFFF); }
jlong received(std::int32_t length, std::uint8_t comp) {
  return (jlong{comp} << 32) | static_cast<std::uint32_t>(length);
}

// The caller's memory a receive goes to: a Java array or a direct buffer.
enum class Into { Array, Direct, Fresh /* jnSvRecv's own array, for the receives that follow */ };
const char* nameOf(Into how) {
  return how == Into::Array ? "array" : how == Into::Direct ? "direct buffer" : "jnSvRecv";
}

// What a receive into room bytes at offset of a space filled with
// kUntouched (pad bytes more after the room) gave, and the space after it.
struct Got {
  jlong r;
  Bytes space;
};

class SvrCallerMemory : public SvrExports {
 protected:
  Got recvInto(Into how, jint h, jint offset, jint room, std::size_t pad = 4) {
    Bytes space(static_cast<std::size_t>(offset) + static_cast<std::size_t>(room) + pad,
                kUntouched);
    if (how == Into::Array) {
      jbyteArray a = array(space);
      jlong r = svr.recvInto(h, a, offset, room);
      return {r, env.bytes(a)};
    }
    if (how == Into::Direct) {
      jlong r = svr.recvDirect(h, env.directBuffer(space.data(), static_cast<jlong>(space.size())),
                               offset, room);
      return {r, space};
    }
    jbyteArray a = svr.recv(h);
    if (a == nullptr) return {-1, {}};
    Bytes b = env.bytes(a);
    return {received(static_cast<std::int32_t>(b.size()), static_cast<std::uint8_t>(svr.comp(h))),
            b};
  }
  // The payload a receive of `how` wrote at offset.
  static Bytes payloadOf(Into how, const Got& g, jint offset) {
    if (how == Into::Fresh || g.r < 0) return g.space;
    auto at = g.space.begin() + offset;
    return Bytes(at, at + lengthOf(g.r));
  }
};

}  // namespace

// A frame that fits, at an offset: only its payload is written, the result
// carries length and comp, and nothing of the frame behind it is taken.
TEST_F(SvrCallerMemory, AFrameThatFitsLandsAtTheOffsetAndNothingAfterIt) {
  struct Case {
    Into how;
    jint offset;
    std::int32_t length;
    std::uint8_t comp;
    std::size_t pad;
  };
  const Case cases[] = {{Into::Array, 0, 1, 0x80, 0},      {Into::Array, 7, 300, 0x7F, 9},
                        {Into::Direct, 0, 65544, 0xFF, 0}, {Into::Direct, 13, 5000, 0x01, 3},
                        {Into::Array, 3, 65544, 0x00, 1},  {Into::Direct, 1, 8, 0x42, 0}};
  Conn c = connect();
  unsigned seed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(nameOf(k.how)) + " offset " + std::to_string(k.offset) + " length " +
                 std::to_string(k.length));
    Bytes payload = pattern(static_cast<std::size_t>(k.length), ++seed);
    Bytes next = pattern(3, seed + 100);
    Bytes wire = frame(k.comp, payload, 4, 5, 6);
    Bytes second = frame(0x33, next);
    wire.insert(wire.end(), second.begin(), second.end());
    c.peer->send(wire);  // both frames at once: the second must stay unread
    Got g = recvInto(k.how, c.h, k.offset, k.length, k.pad);
    ASSERT_EQ(g.r, received(k.length, k.comp));
    EXPECT_EQ(payloadOf(k.how, g, k.offset), payload);
    for (std::size_t i = 0; i < g.space.size(); ++i) {
      if (i < static_cast<std::size_t>(k.offset) || i >= k.offset + payload.size()) {
        ASSERT_EQ(g.space[i], kUntouched) << "byte " << i << " outside the slice";
      }
    }
    EXPECT_EQ(svr.comp(c.h), static_cast<std::int8_t>(k.comp));
    // The answer carries that comp and the reserved bytes of that frame.
    ASSERT_EQ(svr.send(c.h, env.array("a"), 1), 0);
    Frame f = c.peer->readFrame();
    EXPECT_EQ(f.comp, k.comp);
    EXPECT_EQ(f.reserved, (Bytes{4, 5, 6}));
    // The second frame is whole in the socket.
    EXPECT_EQ(bytes(selectRecv(c.h)), next);
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

// One byte short of room: the frame is kept (nothing written, the wait
// returns at once), a later receive of any kind gets it whole, and the next
// frame follows it.
TEST_F(SvrCallerMemory, AFrameOneByteTooLongIsKeptForTheNextReceiveOfAnyKind) {
  for (Into first : {Into::Array, Into::Direct}) {
    for (Into later : {Into::Array, Into::Direct, Into::Fresh}) {
      SCOPED_TRACE(std::string("kept by ") + nameOf(first) + ", then " + nameOf(later));
      Conn c = connect();
      Bytes a = pattern(100, 1);
      Bytes b = pattern(5, 2);
      c.peer->send(frame(0x21, a));

      Got g = recvInto(first, c.h, 2, 99);
      EXPECT_EQ(g.r, kKept | 100);
      EXPECT_EQ(g.space, Bytes(105, kUntouched)) << "nothing written";
      EXPECT_EQ(svr.comp(c.h), 0) << "comp is the last frame received's";
      // Still too short, by the other kind: kept again, nothing taken.
      Got again = recvInto(first == Into::Array ? Into::Direct : Into::Array, c.h, 0, 50);
      EXPECT_EQ(again.r, kKept | 100);
      // The wait for data returns at once: no byte of the frame is left to
      // arrive, the rest being already in the socket.
      Svr s = svr;
      EXPECT_EQ(within(60s, [s, h = c.h] { return s.select(h); }), std::optional<jint>(0));

      c.peer->send(frame(0x22, b));
      Got got = recvInto(later, c.h, 0, 100);
      ASSERT_EQ(got.r, received(100, 0x21));
      EXPECT_EQ(payloadOf(later, got, 0), a);
      EXPECT_EQ(svr.comp(c.h), 0x21);
      Got next = recvInto(first, c.h, 0, 5);
      ASSERT_EQ(next.r, received(5, 0x22));
      EXPECT_EQ(payloadOf(first, next, 0), b);
      close(c);
    }
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

// A kept frame goes with its connection: a close drops it, and the
// connection's handle is gone.
TEST_F(SvrCallerMemory, CloseDropsAKeptFrame) {
  Conn c = connect();
  c.peer->send(frame(1, pattern(10, 3)));
  EXPECT_EQ(recvInto(Into::Direct, c.h, 0, 9).r, kKept | 10);
  close(c);
  EXPECT_EQ(recvInto(Into::Array, c.h, 0, 9).r, -1);
  EXPECT_EQ(recvInto(Into::Direct, c.h, 0, 10).r, -1);
  EXPECT_TRUE(c.peer->atEnd());
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

// Arguments refused: nothing received or sent, no exception left pending
// (the fake env aborts on a JNI call made with one pending), no line; then
// the connection works on as before.
TEST_F(SvrCallerMemory, BadArgumentsAreRefusedWithoutTouchingTheConnection) {
  Conn c = connect();
  Bytes x = pattern(6, 9);
  c.peer->send(frame(0x11, x));
  Bytes mem(16, kUntouched);
  jobject direct = env.directBuffer(mem.data(), 16);
  jbyteArray arr = array(Bytes(16, kUntouched));
  struct Slice {
    jint offset, count;
  };
  const Slice outside[] = {{-1, 4},      {0, -1},      {0, 17},
                           {16, 1},      {17, 0},      {8, 9},
                           {INT_MIN, 4}, {4, INT_MAX}, {INT_MAX, INT_MAX},
                           {INT_MAX, 1}};
  for (const Slice& sl : outside) {
    SCOPED_TRACE("offset " + std::to_string(sl.offset) + " count " + std::to_string(sl.count));
    EXPECT_EQ(svr.recvInto(c.h, arr, sl.offset, sl.count), -2);
    EXPECT_EQ(svr.recvDirect(c.h, direct, sl.offset, sl.count), -2);
    if (sl.count >= 0 && sl.count <= 65536) {
      EXPECT_EQ(svr.sendFrom(c.h, arr, sl.offset, sl.count), -3);
      EXPECT_EQ(svr.sendDirect(c.h, direct, sl.offset, sl.count), -3);
    }
  }
  // Null, a heap buffer (not direct): refused the same way.
  EXPECT_EQ(svr.recvInto(c.h, nullptr, 0, 0), -2);
  EXPECT_EQ(svr.recvDirect(c.h, nullptr, 0, 0), -2);
  EXPECT_EQ(svr.recvDirect(c.h, env.heapBuffer(), 0, 0), -2);
  EXPECT_EQ(svr.sendFrom(c.h, nullptr, 0, 0), -3);
  EXPECT_EQ(svr.sendDirect(c.h, nullptr, 0, 0), -3);
  EXPECT_EQ(svr.sendDirect(c.h, env.heapBuffer(), 0, 0), -3);
  // Lengths outside 0..65536: -2 before the slice is looked at.
  for (jint len : {65537, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(svr.sendFrom(c.h, arr, 0, len), -2) << len;
    EXPECT_EQ(svr.sendDirect(c.h, direct, 0, len), -2) << len;
  }
  EXPECT_EQ(env.pending(), fakejni::Exception::None);
  EXPECT_EQ(mem, Bytes(16, kUntouched));
  EXPECT_EQ(env.bytes(arr), Bytes(16, kUntouched));
  // Handles that name no connection: -1 from each, whatever the arguments.
  for (jint h : {jint{0}, listener, jint{-1}, c.h + 1000}) {
    EXPECT_EQ(svr.recvInto(h, arr, 0, 16), -1);
    EXPECT_EQ(svr.recvDirect(h, direct, 0, 16), -1);
    EXPECT_EQ(svr.sendFrom(h, arr, 0, 16), -1);
    EXPECT_EQ(svr.sendDirect(h, direct, 0, 16), -1);
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
  // The frame is still whole, and nothing went out.
  Got g = recvInto(Into::Direct, c.h, 0, 6);
  ASSERT_EQ(g.r, received(6, 0x11));
  EXPECT_EQ(payloadOf(Into::Direct, g, 0), x);
  ASSERT_EQ(svr.send(c.h, env.array("ok"), 2), 0);
  EXPECT_EQ(c.peer->readFrame().payload, (Bytes{'o', 'k'}));
}

// A slice of the caller's memory goes out as one frame with the comp of the
// frame last received; a payload larger than the socket's buffers goes out
// whole while the peer is slow to read.
TEST_F(SvrCallerMemory, SendsFromASliceOfTheCallersMemory) {
  struct Case {
    bool direct;
    jint offset, length;
  };
  const Case cases[] = {{false, 0, 0},   {true, 0, 0},      {false, 5, 1},
                        {true, 9, 3000}, {false, 3, 65536}, {true, 1, 65536}};
  Conn c = connect();
  c.peer->send(frame(0x5A, Bytes{1}, 7, 8, 9));
  ASSERT_EQ(recvInto(Into::Array, c.h, 0, 1).r, received(1, 0x5A));
  unsigned seed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.direct ? "direct" : "array") + " offset " +
                 std::to_string(k.offset) + " length " + std::to_string(k.length));
    Bytes mem = pattern(static_cast<std::size_t>(k.offset + k.length + 7), ++seed);
    jbyteArray arr = array(mem);
    jobject buf = env.directBuffer(mem.data(), static_cast<jlong>(mem.size()));
    Svr s = svr;
    auto sent = std::async(std::launch::async, [&, s] {
      return k.direct ? s.sendDirect(c.h, buf, k.offset, k.length)
                      : s.sendFrom(c.h, arr, k.offset, k.length);
    });
    if (k.length > 60000) std::this_thread::sleep_for(200ms);  // let the send fill the buffers
    Frame f = c.peer->readFrame();
    EXPECT_EQ(sent.get(), 0);
    EXPECT_EQ(f.length, k.length);
    EXPECT_EQ(f.comp, 0x5A);
    EXPECT_EQ(f.reserved, (Bytes{7, 8, 9}));
    EXPECT_EQ(f.payload, Bytes(mem.begin() + k.offset, mem.begin() + k.offset + k.length));
  }
  EXPECT_EQ(newLines(), std::vector<std::string>{});
}

// A peer that ends in the middle of a frame, kept or not: -1, and the cause
// the connection keeps is the step that met the end.
TEST_F(SvrCallerMemory, APeerEndingInsideTheFrameFailsTheReceiveWithItsCause) {
  struct Case {
    const char* name;
    bool keepFirst;  // a receive with too little room comes first
    Bytes sent;
    jint step;
  };
  Bytes cut = header(10, 1);
  cut.insert(cut.end(), {'a', 'b'});
  const Case cases[] = {
      {"in the length", false, Bytes{10, 0}, kStepRecvLength},
      {"in the header", false, Bytes{10, 0, 0, 0, 1}, kStepRecvData},
      {"in the payload", false, cut, kStepRecvData},
      {"in the payload of a kept frame", true, cut, kStepRecvData},
  };
  for (Into how : {Into::Array, Into::Direct}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(nameOf(how)) + ", " + k.name);
      logMark = logLines().size();
      Conn c = connect();
      c.peer->send(k.sent);
      if (k.keepFirst) {
        EXPECT_EQ(recvInto(how, c.h, 0, 9).r, kKept | 10);
      }
      c.peer->closeNow();
      Got g = recvInto(how, c.h, 0, 20);
      EXPECT_EQ(g.r, -1);
      // The system writes a direct buffer's room as bytes arrive: what came
      // before the end may be there. An array gets nothing. Past the room,
      // nothing ever.
      if (how == Into::Array) {
        EXPECT_EQ(g.space, Bytes(24, kUntouched)) << "a failed receive copies nothing";
      } else {
        EXPECT_EQ(Bytes(g.space.begin() + 20, g.space.end()), Bytes(4, kUntouched));
      }
      EXPECT_EQ(stepOf(svr.lastFailure(c.h)), k.step);
      auto lines = newLines();
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(messageOf(env.text(svr.failureLine(c.h))), lines[0]);
      close(c);
    }
  }
}

// A close from another thread wakes a receive into the caller's memory that
// waits for a frame; it fails, and the peer sees the connection end.
TEST_F(SvrCallerMemory, CloseWakesAReceiveIntoTheCallersMemory) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "array");
    logMark = logLines().size();
    Conn c = connect();
    auto done = std::make_shared<std::promise<jlong>>();
    auto result = done->get_future();
    std::thread([done, h = c.h, direct] {
      fakejni::Env own;
      Svr s{own.jni()};
      Bytes mem(64, 0);
      done->set_value(direct ? s.recvDirect(h, own.directBuffer(mem.data(), 64), 0, 64)
                             : s.recvInto(h, own.array(mem.data(), 64), 0, 64));
    }).detach();
    std::this_thread::sleep_for(300ms);  // let it block in the receive
    close(c);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the receive goes on after close";
    EXPECT_EQ(result.get(), -1);
    EXPECT_TRUE(c.peer->atEnd());
    for (const auto& l : newLines()) {
      EXPECT_TRUE(l.rfind("comTcpApi:closeSvTcp() shutdown() failed(", 0) == 0 ||
                  l.rfind("comTcpFunc:tcpRecv() failed to recv length(", 0) == 0)
          << l;
    }
  }
}
